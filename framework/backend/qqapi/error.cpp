/*
 * Builds ApiError values from three sources: a framework code, a refused reply's JSON body, and a
 * payload parse failure. fmt_api_error turns any of them into one display line. Only
 * platform_api_error reads a body, and its retry rule differs from the framework rule.
 */
#include "qqapi/error.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/json/json_read.h"
#include "qqapi/platform_error.h"

namespace velkor::qqapi {

ApiError framework_api_error(std::uint32_t code, std::string message) {
  return ApiError{.message = std::move(message),
                  .trace_id = {},
                  .code = code,
                  .retryable = code == kErrTransport,
                  .from_platform = false};
}

namespace {

// The body's "code" when it is an integer that fits a signed 64-bit value.
std::optional<std::int64_t> body_code(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("code");
  if (it == body.end()) return std::nullopt;
  return core::json_int64(*it);
}

// A key whose value is not a JSON string gives nothing, so a numeric "message" or "trace_id" falls
// back exactly as a missing one does.
std::optional<std::string> body_text(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ApiError platform_api_error(std::uint16_t status, const nlohmann::json& body) {
  ApiError e;
  e.from_platform = true;
  auto code = body_code(body);
  // The int64 is narrowed through uint64 to 32 bits by wrap-around, so -1 becomes 4294967295 and
  // 2^32+7 becomes 7. When there is no usable code, the HTTP status takes its place, so a
  // body-less 502 gets code 502.
  e.code = code ? static_cast<std::uint32_t>(static_cast<std::uint64_t>(*code)) : status;
  e.message = body_text(body, "message").value_or(fmt::format("HTTP {}", status));
  e.trace_id = body_text(body, "trace_id").value_or("");
  // The error is retryable when the code is one of the three listed platform codes, whatever the
  // status. It is also retryable when the status is 5xx or 429, whatever the code.
  e.retryable =
      e.code == 22009 || e.code == 50002 || e.code == 304018 || status >= 500 || status == 429;
  return e;
}

ApiError payload_json_error(std::string_view parser_error) {
  return framework_api_error(kErrBadRequest, fmt::format("payload 非合法 JSON: {}", parser_error));
}

std::string fmt_api_error(const ApiError& error) {
  return fmt::format("{}错误 code={}: {} (trace_id={})", error.from_platform ? "平台" : "框架",
                     error.code, error.message, error.trace_id);
}

}  // namespace velkor::qqapi
