// Decimal integers written as text (JSON strings, header values, version pieces). The whole
// text must be the number: no spaces, no other characters, no empty digits, and a value out of
// range is refused rather than cut.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkor::core {

// At most one leading '+', then one or more of '0'..'9', fitting 64 unsigned bits.
// "-0", "+", "" and " 1" are refused; leading zeros are accepted.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// At most one leading '+' or '-', then one or more of '0'..'9', within the 64-bit signed
// range (-9223372036854775808 included).
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

}  // namespace velkor::core
