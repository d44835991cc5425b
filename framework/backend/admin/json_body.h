// The reader of request bodies: one JSON value, with the place where each top-level member or
// element ended, so that decoding faults can say where they are. Bounded: a body larger than
// kMaxBodyBytes or nested deeper than kMaxBodyDepth is refused before it is built.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.h"

namespace velkor::admin {

inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxBodyDepth = 128;

// Where the reader stood: line from 1, column = bytes read on that line.
using core::TextPosition;

// "<message> at line <l>, column <c>".
std::string at_position(std::string_view message, TextPosition position);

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

// Reads `text` as exactly one JSON value (white space around it allowed). Errors: the reader's
// description of a syntax fault, of nesting deeper than kMaxBodyDepth or of a body larger than
// kMaxBodyBytes, with the line and column.
std::expected<JsonBody, std::string> read_json_body(std::string_view text);

// The body as one JSON value; a repeated object key keeps its last value.
nlohmann::json body_value(JsonBody body);

// core::json_kind_word, but "text" for a string: "null", "boolean", "integer", "number", "text",
// "array" or "object".
std::string_view json_kind_name(const nlohmann::json& value);

}  // namespace velkor::admin
