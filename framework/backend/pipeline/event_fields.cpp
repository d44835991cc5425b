/*
 * Reads members of JSON values leniently, falling back to a null, an empty string or 0 instead of
 * failing.
 */
#include "pipeline/event_fields.h"

#include <charconv>

#include "core/decimal.h"
#include "core/json/json_read.h"

namespace velkor::pipeline {

namespace {

// A static null, so member can return a reference that stays valid after the call when the key is
// missing.
const Json kNull = nullptr;

// Anything json_int64 gives no value for reads as 0.
std::int64_t integer_value(const Json& v) { return core::json_int64(v).value_or(0); }

}  // namespace

const Json& member(const Json& value, std::string_view key) {
  if (!value.is_object()) return kNull;
  const auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

std::string first_string_field(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return {};
  for (const auto key : keys) {
    const auto& m = member(value, key);
    // A present but empty string is passed over, so the next key is tried.
    if (m.is_string() && !m.get_ref<const std::string&>().empty()) {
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
  if (m.is_string()) {
    return core::parse_signed_decimal(m.get_ref<const std::string&>()).value_or(0);
  }
  return integer_value(m);
}

}  // namespace velkor::pipeline
