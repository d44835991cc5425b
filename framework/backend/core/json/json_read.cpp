#include "core/json/json_read.h"

#include <fmt/format.h>

namespace velkor::core {

std::string at_position(std::string_view message, TextPosition where, PositionForm form) {
  return fmt::format("{} at line {}{} column {}", message, where.line,
                     form == PositionForm::kComma ? "," : "", where.column);
}

std::string without_last_read(std::string message) {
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

}  // namespace velkor::core
