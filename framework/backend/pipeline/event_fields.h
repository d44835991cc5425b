// Lenient readers of platform event data: every lookup yields a value, never an error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velkor::pipeline {

using Json = nlohmann::json;

// The member `key` of `value`; null when `value` is not an object or has no such member.
const Json& member(const Json& value, std::string_view key);

// The first member of `value`, tried in the order of `keys`, that is a JSON string of at least
// one byte; empty when none qualifies or `value` is not an object.
std::string first_string_field(const Json& value, std::initializer_list<std::string_view> keys);

// The member `key` of `value` when it is a JSON integer within the signed 64-bit range;
// otherwise 0 (fractions, texts, booleans, null and integers above INT64_MAX included).
std::int64_t integer_of(const Json& value, std::string_view key);

// As integer_of, and a JSON string is also read as a decimal integer with an optional leading
// "+" or "-": an empty text, a lone sign, any other character or a value outside the signed
// 64-bit range gives 0.
std::int64_t integer_or_digits_of(const Json& value, std::string_view key);

}  // namespace velkor::pipeline
