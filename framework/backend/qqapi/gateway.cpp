/*
 * Asks the platform for one bot's WebSocket gateway address and reduces every failure to its
 * display string.
 */
#include "qqapi/gateway.h"

#include "qqapi/reply.h"

namespace velkor::qqapi {

std::expected<std::string, std::string> fetch_gateway_url(const OpenApiClient& client,
                                                          std::string_view bot_id) {
  auto reply = client.call_openapi_json(bot_id, HttpMethod::kGet, "/gateway");
  if (!reply) return std::unexpected(fmt_api_error(reply.error()));
  const auto& url = reply_at(*reply, "/url");
  if (!url.is_string()) {
    // Uses the transport code 1003, which makes the error retryable, though only its text reaches
    // the caller.
    return std::unexpected(
        fmt_api_error(framework_api_error(kErrTransport, "网关地址响应缺少 url")));
  }
  return url.get<std::string>();
}

}  // namespace velkor::qqapi
