// The JSON payload that apps attach to guild and group operations, and what is read from it.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "qqapi/error.h"

namespace velkor::qqapi {

// Deepest nesting of arrays and objects a payload may have; deeper input is refused before it
// is parsed into a value, because writing such a value back out would exhaust the stack.
inline constexpr std::size_t kMaxPayloadDepth = 128;

// The payload value: an empty object for empty bytes, otherwise the parsed JSON of any type.
// Bytes the JSON parser refuses (invalid UTF-8 and numbers beyond the range of a double
// included), or that nest deeper than kMaxPayloadDepth, give error 1004
// "payload 非合法 JSON: <parser text>".
ApiResult<nlohmann::json> payload_value(std::string_view bytes);

// Member `key` of the payload as text: a string unchanged, a number as its JSON text, a
// boolean as "true" or "false"; a missing member, null, an array, an object, or a payload that
// is not an object give "".
std::string payload_text(const nlohmann::json& payload, std::string_view key);

// The body of a mute: "mute_seconds" and "mute_end_timestamp" as JSON strings (payload_text)
// when not empty, and "user_ids" copied unchanged when the payload's member is an array.
// Absent members are left out, so an empty payload gives {}.
nlohmann::json build_mute_body(const nlohmann::json& payload);

}  // namespace velkor::qqapi
