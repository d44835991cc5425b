// Reading the query part of an admin request path: "a=1&b=x". Pieces are split at "&" (empty
// ones skipped), then at their first "=" (pieces without one skipped); names are compared
// exactly and values are taken as they stand ("%20" and "+" stay), except where a reader below
// says it decodes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::admin {

// The value of the first piece named `name`, an empty value included.
std::optional<std::string_view> query_param(std::string_view query, std::string_view name);

// The value of the first piece named `name` whose value is a signed 64-bit decimal integer
// (an optional "+" or "-", then ASCII digits only, within range); pieces of that name with
// another value are passed over.
std::optional<std::int64_t> query_param_i64(std::string_view query, std::string_view name);

// Strict percent-decoding: every "%" must start "%XX" with two hexadecimal digits, and the
// decoded bytes must be UTF-8; "+" stays "+". None when the text is malformed.
std::optional<std::string> percent_decode(std::string_view text);

// The `name` / `app_key` value of query_param, percent-decoded (the console pages encode them).
// Errors: "缺少 name 参数" / "缺少 app_key 参数" when absent, "name 参数编码无效" /
// "app_key 参数编码无效" when the encoding is malformed. An empty value is returned as it is.
std::expected<std::string, std::string> require_name_param(std::optional<std::string_view> value);
std::expected<std::string, std::string> require_app_key_param(
    std::optional<std::string_view> value);

// The `limit` of /api/events/recent: absent 30, below 2 -> 1, above 200 -> 200.
std::int64_t recent_events_limit(std::optional<std::int64_t> limit);

}  // namespace velkor::admin
