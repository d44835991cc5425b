/*
 * Maps a JSON value type to the word messages use for it. Signed and unsigned integers both give
 * "integer", floats give "number", and any type not listed gives "value".
 */
#include "core/json_read.h"

namespace velkor::core {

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
