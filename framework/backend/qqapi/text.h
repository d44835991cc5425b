// UTF-8 helpers for texts received from the platform.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velkor::qqapi {

// `bytes` as UTF-8 text: each maximal invalid subpart becomes one U+FFFD (as in the WHATWG
// decoder).
std::string utf8_lossy(std::string_view bytes);

// The longest prefix of the UTF-8 `text` of at most `max_bytes` bytes that does not end inside
// a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace velkor::qqapi
