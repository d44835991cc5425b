// The error of every OpenAPI call: who produced it, a numeric code, the text shown to people,
// the platform's trace id and whether the same call may succeed later. The error of a refused
// HTTP reply is made by platform_api_error (qqapi/platform_error.h).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velkor::qqapi {

// Framework codes of the OpenAPI client.
inline constexpr std::uint32_t kErrBotNotRegistered = 1001;  // bot id not in the registry
inline constexpr std::uint32_t kErrToken = 1002;             // obtaining the access token failed
inline constexpr std::uint32_t kErrTransport = 1003;         // sending or reading failed
inline constexpr std::uint32_t kErrBadRequest = 1004;        // the caller's request is invalid

struct ApiError {
  std::string message;
  std::string trace_id;  // empty for framework errors and when the platform gave none
  std::uint32_t code = 0;
  bool retryable = false;
  bool from_platform = false;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// A framework error: empty trace id, retryable exactly when `code` is 1003.
ApiError framework_api_error(std::uint32_t code, std::string message);

// Error 1004 "payload 非合法 JSON: <parser text>" for a JSON payload that does not parse.
ApiError payload_json_error(std::string_view parser_error);

// "平台错误 code=11241: x (trace_id=t)" or "框架错误 code=1004: 缺少消息体 (trace_id=)".
std::string fmt_api_error(const ApiError& error);

}  // namespace velkor::qqapi
