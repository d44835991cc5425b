// Readers of values in platform replies; a missing or mistyped value never fails.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velkor::qqapi {

// An integer of a reply: a JSON integer that fits a signed 64-bit value; a JSON string of an
// optional single "+" or "-" and decimal digits only, without overflow; anything else is 0.
std::int64_t reply_int(const nlohmann::json& value);

// The text of a JSON string; anything else is the empty text.
std::string reply_text(const nlohmann::json& value);

// The value at `pointer` (e.g. "/ext_info/ref_idx") in `reply`, or null when the path does
// not exist or the reply is not an object.
const nlohmann::json& reply_at(const nlohmann::json& reply, std::string_view pointer);

}  // namespace velkor::qqapi
