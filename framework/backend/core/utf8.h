// UTF-8 text helpers. "Well-formed" means no overlong forms, no surrogates and nothing above
// U+10FFFF. Where a helper walks characters, a byte that does not start a well-formed sequence
// counts as one character of its own and is never white space, so malformed text is kept as
// it is rather than dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::core {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `bytes` as well-formed UTF-8: each maximal ill-formed subpart becomes one U+FFFD (as the
// WHATWG decoder does).
std::string utf8_lossy(std::string_view bytes);

// The longest prefix of `text` that is at most `max_bytes` long and does not end inside a
// well-formed multi-byte character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The first `count` characters of `text`, or all of it when shorter.
std::string_view first_chars(std::string_view text, std::size_t count);

// The number of characters in `text`.
std::size_t count_chars(std::string_view text);

// True for the characters of the Unicode White_Space property (ASCII white space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);

// `text` without its leading Unicode white space.
std::string_view trim_unicode_space_start(std::string_view text);

// `text` without its leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

// The first `max_items` items of `text` separated by runs of Unicode white space.
std::vector<std::string_view> split_unicode_space(std::string_view text, std::size_t max_items);

// `text` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii_space(std::string_view text);

// True when `text` holds a C0 control character, DEL or a C1 control character (U+0080 to
// U+009F, as the UTF-8 bytes C2 80 to C2 9F).
bool has_control_character(std::string_view text);

// Appends `text` to `out` with every character that can change how a line reads in a terminal
// or an editor escaped: tab, line feed, carriage return and NUL as \t, \n, \r and \0; the other
// control characters (below U+0020, U+007F to U+009F) and the bidirectional formatting
// characters (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) as \u{hex}; a byte
// outside well-formed UTF-8 as \xHH. Everything else is kept as it is, `"` and `\` included.
void append_control_escaped(std::string& out, std::string_view text);

// The byte length of the character at text[i] when it is one that append_control_escaped writes
// as \u{hex} and lies outside ASCII (a C1 control character or a bidirectional formatting
// character, as a well-formed sequence), else 0.
std::size_t escaped_non_ascii_length(std::string_view text, std::size_t i);

// `text` in double quotes with escapes, as a value is shown in a message: `"` and `\` get a
// backslash, and everything append_control_escaped escapes is escaped the same way.
std::string quote_escaped(std::string_view text);

}  // namespace velkor::core
