// The address of the WebSocket gateway.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qqapi/client.h"

namespace velkor::qqapi {

// GET "/gateway" for the bot and its "url" text. A reply without a text "url" is error 1003
// "网关地址响应缺少 url". Every error comes back as its display form (fmt_api_error).
std::expected<std::string, std::string> fetch_gateway_url(const OpenApiClient& client,
                                                          std::string_view bot_id);

}  // namespace velkor::qqapi
