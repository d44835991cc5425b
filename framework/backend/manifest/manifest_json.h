// Strict JSON reading for manifests and the package files: a repeated key in any object is an
// error, nesting is bounded, a byte-order mark or trailing content is refused, and the reader
// remembers where the shallow values end so that later type checks can name a line and column.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velkor::manifest {

// 1-based line; column = bytes read on that line (so the first byte is column 1).
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};

// "`message` at line L column C".
std::string at_position(std::string_view message, TextPosition where);

struct StrictJson {
  nlohmann::json value;
  // Where each value of depth <= kRecordedDepth ends, keyed by its JSON pointer ("" is the
  // root, "/tools/0/name" a member of an array element).
  std::map<std::string, TextPosition> ends;

  // The end of the value at `pointer`; the end of the text when it was not recorded.
  TextPosition end_of(const std::string& pointer) const;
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

// The JSON type word used in error texts: "null", "boolean", "integer", "number", "string",
// "array", "object".
std::string_view json_type_word(const nlohmann::json& value);

}  // namespace velkor::manifest
