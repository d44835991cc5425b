// Strict JSON reading for manifests and the package files: a repeated key in any object is an
// error, nesting is bounded, a byte-order mark or trailing content is refused, and the reader
// remembers where the shallow values end so that later type checks can name a line and column.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_read.h"

namespace velkor::manifest {

using core::TextPosition;

// "<message> at line <l> column <c>": the manifests' form of core::at_position.
inline std::string at_position(std::string_view message, TextPosition where) {
  return core::at_position(message, where, core::PositionForm::kPlain);
}

// Where a value ends in the text, with the ends of its members (in text order, each with its
// key) or of its elements (in order).
struct ValueEnd {
  TextPosition end;
  std::string key;  // the member's key when the parent is an object
  bool is_array = false;
  std::vector<ValueEnd> children;
};

struct StrictJson {
  nlohmann::json value;
  // Where the root and the values of depth <= kRecordedDepth below it end.
  ValueEnd ends;

  // The end of the value at the JSON pointer `pointer` ("" is the root, "/tools/0/name" a
  // member of an array element); the end of the text when it was not recorded.
  TextPosition end_of(std::string_view pointer) const;
};

inline constexpr std::size_t kRecordedDepth = 4;
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses `text` as exactly one JSON value. Errors carry the fault and its line and column:
// syntax errors (the parser's own description), "duplicate field `k`", "recursion limit
// exceeded" (more than `max_depth` nested arrays/objects), or a leading byte-order mark.
std::expected<StrictJson, std::string> parse_strict_json(std::string_view text,
                                                         std::size_t max_depth = kMaxJsonDepth);

// A JSON pointer token for an object key ("~" and "/" escaped).
std::string pointer_token(std::string_view key);

}  // namespace velkor::manifest
