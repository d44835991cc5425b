// UTF-8 text helpers for event content and log lines. Bytes that do not form a valid UTF-8
// sequence count as one character each and are never white space.
#pragma once

#include <cstddef>
#include <string_view>

namespace velkor::pipeline {

// `text` without its leading Unicode White_Space characters.
std::string_view trim_start(std::string_view text);

// `text` without its leading and trailing Unicode White_Space characters.
std::string_view trim(std::string_view text);

// The first `count` characters (Unicode scalar values) of `text`, or all of it when shorter.
std::string_view first_chars(std::string_view text, std::size_t count);

// The longest prefix of `text` that is at most `max_bytes` long and does not end inside a
// multi-byte character.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace velkor::pipeline
