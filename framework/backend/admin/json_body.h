// The reader of request bodies: one JSON value, with the place where each top-level member or
// element ended, so that decoding faults can say where they are. Bounded: a body larger than
// kMaxBodyBytes or nested deeper than kMaxBodyDepth is refused before it is built.
//
// read_json_members keeps of a body only the top-level members (or elements) its caller asks
// for, each in the form asked for, and reads past everything else without keeping it: beyond
// the values a route takes, its memory stays a small multiple of the text (about twice the
// text at most, whatever the text's shape). read_json_body keeps every top-level value whole.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_read.h"

namespace velkor::admin {

inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxBodyDepth = 128;

// Where the reader stood: line from 1, column = bytes read on that line.
using core::TextPosition;

// "<message> at line <l>, column <c>": the replies' form of core::at_position.
inline std::string at_position(std::string_view message, TextPosition position) {
  return core::at_position(message, position, core::PositionForm::kComma);
}

// How one top-level member or element is kept.
enum class Keep {
  kNothing,  // read past
  kScalar,   // a null, boolean, number or text kept as its value; an array or object only named
  kTexts,    // an array of texts kept as its texts; anything else only named
  kValue,    // kept whole as a JSON value
};

// One kept top-level member (object) or element (array).
struct BodyMember {
  std::string key;        // object members only
  std::size_t index = 0;  // its place among the top level's members or elements, from 0
  Keep keep = Keep::kNothing;
  // kScalar: the value, or null for an array or object; kValue: the value.
  nlohmann::json value;
  std::vector<std::string> texts;  // kTexts: the array's texts
  // json_kind_name of the value (for kTexts with every element a text, "array"), and for kTexts
  // the kind of the first element that is not a text ("" when there is none).
  std::string_view kind;
  std::string_view bad_element_kind;
  TextPosition end;  // just after the value
};

// The top level of a body as read_json_members keeps it.
struct BodyMembers {
  enum class Kind { kObject, kArray, kScalar };
  Kind kind = Kind::kScalar;
  std::vector<BodyMember> kept;  // in text order
  std::size_t count = 0;         // the top level's members or elements, kept or not
  nlohmann::json scalar;         // kScalar only
  TextPosition end;              // where the reader stopped
};

// For each top-level member or element as it starts, how to keep it: `key` is the member's key
// (none for an array element), `index` its place. Called once per member.
using KeepRule = std::function<Keep(std::optional<std::string_view> key, std::size_t index)>;

// Reads `text` as exactly one JSON value (white space around it allowed) and keeps what `keep`
// asks for. Errors: the reader's description of a syntax fault, of nesting deeper than
// kMaxBodyDepth or of a body larger than kMaxBodyBytes, with the line and column.
std::expected<BodyMembers, std::string> read_json_members(std::string_view text,
                                                          const KeepRule& keep);

struct BodyEntry {
  std::string key;  // object members only
  nlohmann::json value;
  TextPosition end;  // just after the value
};

struct JsonBody {
  enum class Kind { kObject, kArray, kScalar };
  Kind kind = Kind::kScalar;
  // Object: its members in text order, a repeated key repeated. Array: its elements.
  std::vector<BodyEntry> entries;
  nlohmann::json scalar;  // kScalar only
  TextPosition end;       // where the reader stopped
};

// read_json_members keeping every top-level value whole.
std::expected<JsonBody, std::string> read_json_body(std::string_view text);

// The body as one JSON value; a repeated object key keeps its last value.
nlohmann::json body_value(JsonBody body);

// core::json_kind_word, but "text" for a string: "null", "boolean", "integer", "number", "text",
// "array" or "object".
std::string_view json_kind_name(const nlohmann::json& value);

}  // namespace velkor::admin
