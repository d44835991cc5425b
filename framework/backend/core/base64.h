// Base64 with the standard alphabet ("A-Za-z0-9+/") and "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::core {

// The value (0 to 63) of `c` in the alphabet; none for "=" and every other character.
std::optional<int> base64_symbol_value(char c);

// Padded Base64 of `bytes`.
std::string base64_encode(std::string_view bytes);

// Decodes canonical padded Base64 only: the length is a multiple of 4, "=" appears only as
// one or two final characters, there is no white space or other character outside the
// alphabet, and the unused low bits of the last symbol are zero (so every byte string has
// exactly one accepted encoding). Anything else yields none. The empty text decodes to "".
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace velkor::core
