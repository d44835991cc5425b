/*
 * Parses text that must be wholly a decimal integer. The signed parser strips one '-' and hands
 * the rest to the unsigned parser, which takes an optional '+' and then digits, refusing any other
 * character or any overflow.
 */
#include "core/decimal.h"

#include <limits>

namespace velkor::core {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The overflow builtins refuse anything past 2^64-1: for "18446744073709551616",
    // 1844674407370955161 times 10 still fits, and adding the final 6 overflows, so the result is
    // nullopt rather than a wrapped number.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  // A second sign ("-+1") is refused by the unsigned reading.
  if (negative && text.starts_with('+')) return std::nullopt;
  const auto magnitude = parse_unsigned_decimal(text);
  if (!magnitude) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (*magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  // A negative magnitude may be one more than kMax, since 2^63 negated still fits.
  if (*magnitude > kMax + 1) return std::nullopt;
  // -(2^63) is representable although +(2^63) is not.
  if (*magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(*magnitude);
}

}  // namespace velkor::core
