// Hexadecimal text of byte strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::core {

// Two lowercase hexadecimal digits per byte.
std::string hex_encode(std::string_view bytes);

// The value of one hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char c);

// Decodes an even number of hexadecimal digits of either case; anything else yields none.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace velkor::core
