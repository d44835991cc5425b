// Text helpers shared by manifest and package reading: Unicode white-space trimming and
// character counting over UTF-8 text.
#pragma once

#include <cstddef>
#include <string_view>

namespace velkor::host {

// `text` without leading and trailing characters of the Unicode White_Space property
// (ASCII white space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). `text` is expected to be valid UTF-8; bytes that do not decode are kept.
std::string_view trim_unicode_space(std::string_view text);

// The number of Unicode scalar values in valid UTF-8 `text` (continuation bytes are not
// counted).
std::size_t count_scalars(std::string_view text);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace velkor::host
