/*
 * Helpers for JSON error texts and values: at_position formats a position, and without_last_read
 * strips the parser's trailing excerpt. json_kind_word names a value type, and json_int64 narrows
 * library integers to signed 64-bit.
 */
#include "core/json/json_read.h"

#include <fmt/format.h>

#include <limits>

namespace velkor::core {

std::string at_position(std::string_view message, TextPosition where, PositionForm form) {
  return fmt::format("{} at line {}{} column {}", message, where.line,
                     form == PositionForm::kComma ? "," : "", where.column);
}

std::string without_last_read(std::string message) {
  // Cuts from the first "; last read: " to the end; a message without that marker comes back
  // unchanged.
  if (const auto read = message.find("; last read: "); read != std::string::npos) {
    message.erase(read);
  }
  return message;
}

std::string_view json_kind_word(nlohmann::json::value_t type) {
  using nlohmann::json;
  switch (type) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

std::optional<std::int64_t> json_int64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // An unsigned value above INT64_MAX, such as 9223372036854775808, has no signed form and
    // yields none.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  // Floating-point values fail both checks, so 1.0 yields none.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace velkor::core
