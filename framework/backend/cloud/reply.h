// Reading the cloud platform's replies: the encryption mark, the bounded JSON reader and the
// mapping of a failed status to a PlatformError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/error.h"
#include "qqapi/http.h"

namespace velkor::cloud {

// Reply bodies longer than this are not read (they count as empty).
inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;
// Replies nested deeper than this many arrays and objects read as no JSON at all.
inline constexpr std::size_t kMaxReplyDepth = 128;

// True when the reply carries the header x-enc (any case) whose value is exactly 11 bytes,
// each a tab or a visible ASCII character, equal to "aes-256-gcm" ignoring ASCII case.
bool reply_is_encrypted(const std::vector<qqapi::HttpHeader>& headers);

// The body as JSON; null when it is empty, not JSON, or nested deeper than kMaxReplyDepth.
nlohmann::json parse_reply_json(std::string_view body);

// The error of a reply outside 200-299: code from /error/code when it is a string (even
// empty), else `unauthorized_code` for status 401 (when given), else HTTP_ERROR; message from
// /error/message when it is a string, else "平台服务返回 HTTP <status>".
PlatformError reply_error(std::uint16_t status, const nlohmann::json& body,
                          std::string_view unauthorized_code);

// The member `payload` of an envelope body when it is a string, else the empty text.
std::string envelope_payload(const nlohmann::json& body);

// A whole reply as every exchange reads it: a reply marked encrypted is opened with the payload
// key (ENC_DECRYPT when there is none, or when its envelope's payload does not open), then the
// body is read as JSON; a status in 200-299 gives that value, any other reply_error with
// `unauthorized_code`.
PlatformResult read_platform_reply(std::uint16_t status,
                                   const std::vector<qqapi::HttpHeader>& headers,
                                   std::string body, const std::optional<std::string>& key,
                                   std::string_view unauthorized_code);

}  // namespace velkor::cloud
