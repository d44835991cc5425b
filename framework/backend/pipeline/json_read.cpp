/*
 * Lenient readers over the Json type: missing members, wrong types and unrepresentable numbers
 * come out as null, empty text or 0 rather than throwing. member returns a reference to a static
 * null when a key is absent, so lookups can be chained, as in member(member(d, "author"),
 * "username"). The integer readers share one conversion, and integer_or_digits_of also accepts a
 * decimal string.
 */
#include "pipeline/json_read.h"

#include <charconv>
#include <limits>

namespace velkor::pipeline {

namespace {

// A static object, so the references member returns stay valid after the call.
const Json kNull = nullptr;

std::int64_t integer_value(const Json& v) {
  // An unsigned value above the int64 maximum, such as 18446744073709551615, yields 0 rather than
  // wrapping.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(u)
               : 0;
  }
  // Floating-point numbers, strings, booleans and null all yield 0.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return 0;
}

std::int64_t parse_signed_decimal(std::string_view text) {
  bool negative = false;
  // At most one leading sign is allowed; "-" alone leaves empty text and yields 0.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Any character other than a digit, such as a space, a second sign or a decimal point, makes the
  // whole value 0 rather than the parsed prefix.
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // from_chars reports out of range above 2^64-1, and that also yields 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) return magnitude <= kMax ? static_cast<std::int64_t>(magnitude) : 0;
  // For "-9223372036854775808" the magnitude is kMax + 1, which maps to the int64 minimum; one
  // more gives 0.
  if (magnitude > kMax + 1) return 0;
  // -(2^63) is representable although +(2^63) is not.
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json& member(const Json& value, std::string_view key) {
  if (!value.is_object()) return kNull;
  const auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

std::string first_string_field(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return {};
  for (const auto key : keys) {
    const auto& m = member(value, key);
    if (m.is_string() && !m.get_ref<const std::string&>().empty()) {
      // Returns a copy, unlike the view-returning helper in event_line.cpp, so the result does not
      // depend on `value` staying alive.
      return m.get<std::string>();
    }
  }
  return {};
}

std::int64_t integer_of(const Json& value, std::string_view key) {
  return integer_value(member(value, key));
}

std::int64_t integer_or_digits_of(const Json& value, std::string_view key) {
  const auto& m = member(value, key);
  if (m.is_string()) return parse_signed_decimal(m.get_ref<const std::string&>());
  return integer_value(m);
}

}  // namespace velkor::pipeline
