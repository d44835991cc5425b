/*
 * Every public call on the OpenAPI client goes through send_request. That method looks up the
 * bot's credentials, picks the sandbox or production base and serialises the body once. It then
 * loops: fetch a token, send, and on a first 401 invalidate the token and send again. Reply bodies
 * become JSON through reply_json, which bounds nesting depth, and call_openapi_json adds status
 * checking on top. build_openapi_client wires one shared HttpClient into both the token store and
 * the client.
 */
#include "qqapi/client.h"

#include <fmt/format.h>

#include <utility>

#include "core/json/json_write.h"
#include "core/utf8.h"
#include "qqapi/platform_error.h"

namespace velkor::qqapi {

OpenApiClient::OpenApiClient(std::string api_base, std::string sandbox_api_base,
                             std::shared_ptr<const HttpClient> http,
                             std::shared_ptr<TokenStore> tokens, HttpLimits limits,
                             HttpLimits upload_limits)
    : api_base_(std::move(api_base)),
      sandbox_api_base_(std::move(sandbox_api_base)),
      http_(std::move(http)),
      tokens_(std::move(tokens)),
      limits_(limits),
      upload_limits_(upload_limits) {}

// An empty body gives null, so callers can tell "no body" from an empty text. Invalid UTF-8 is
// replaced before parsing, so the text fallback is always a valid JSON string.
nlohmann::json reply_json(std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  std::string text = core::utf8_lossy(bytes);
  // The callback sees the depth of each container as it opens (0 for the outermost one).
  bool too_deep = false;
  auto limit_depth = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    bool opens = event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start;
    // With kMaxReplyDepth 128, the 128th nested container opens at depth 127 and passes, while the
    // 129th opens at depth 128 and sets too_deep.
    if (opens && static_cast<std::size_t>(depth) >= kMaxReplyDepth) too_deep = true;
    // Once too_deep is set, every later callback returns false, and the flag itself, not the parse
    // result, decides the outcome.
    return !too_deep;
  };
  auto value = nlohmann::json::parse(text, limit_depth, /*allow_exceptions=*/false);
  // Excess depth and invalid JSON both yield the text as a JSON string, so the caller always gets
  // a json value.
  if (too_deep || value.is_discarded()) return text;
  return value;
}

ApiResult<OpenApiReply> OpenApiClient::openapi_request(std::string_view bot_id, HttpMethod method,
                                                       std::string_view path,
                                                       const nlohmann::json* body,
                                                       Repeats repeats) const {
  return send_request(bot_id, method, path, body, limits_, repeats);
}

ApiResult<OpenApiReply> OpenApiClient::send_request(std::string_view bot_id, HttpMethod method,
                                                    std::string_view path,
                                                    const nlohmann::json* body,
                                                    const HttpLimits& limits,
                                                    Repeats repeats) const {
  // The lookup comes first, so an unregistered bot causes no token fetch and no traffic.
  auto credentials = credentials_.find(bot_id);
  if (!credentials) {
    return std::unexpected(
        framework_api_error(kErrBotNotRegistered, fmt::format("机器人 {} 未注册", bot_id)));
  }
  HttpRequest request{
      .method = method,
      .url = (credentials->sandbox ? sandbox_api_base_ : api_base_) + std::string(path),
      .headers = {},
      .body = std::nullopt,
      .limits = limits,
      .at_most_once = repeats == Repeats::kByMethod &&
                      (method == HttpMethod::kPost || method == HttpMethod::kPatch),
  };
  // The body is serialised once, outside the loop, so the retry after a 401 sends identical text.
  if (body != nullptr) request.body = core::json_text(*body);

  // The loop runs at most twice: attempt 1 may continue after a 401, and attempt 2 always returns,
  // so a second 401 comes back as a reply.
  for (int attempt = 1;; ++attempt) {
    auto token = tokens_->get_access_token(bot_id, credentials->app_secret);
    if (!token) return std::unexpected(std::move(token.error()));
    // Headers are reassigned rather than appended, so the retry carries only the new token.
    request.headers = {{"Authorization", fmt::format("QQBot {}", *token)}};
    if (body != nullptr) request.headers.push_back({"Content-Type", "application/json"});

    auto reply = http_->send(request);
    if (!reply) {
      // Read-stage failures and all other failures get different prefixes; fmt::runtime is needed
      // because the format is chosen at run time.
      const char* format =
          reply.error().stage == HttpError::Stage::kRead ? "响应读取失败: {}" : "请求失败: {}";
      return std::unexpected(framework_api_error(
          kErrTransport, fmt::format(fmt::runtime(format), reply.error().message)));
    }
    if (reply->status == 401 && attempt == 1) {
      tokens_->invalidate_access_token(bot_id);
      continue;
    }
    // Any status is a success here, including non-2xx codes and a second 401.
    return OpenApiReply{reply->status, reply_json(reply->body)};
  }
}

ApiResult<nlohmann::json> OpenApiClient::call_openapi_json(std::string_view bot_id,
                                                           HttpMethod method, std::string_view path,
                                                           const nlohmann::json* body) const {
  return call_openapi_json(bot_id, method, path, body, limits_);
}

ApiResult<nlohmann::json> OpenApiClient::call_openapi_json(std::string_view bot_id,
                                                           HttpMethod method, std::string_view path,
                                                           const nlohmann::json* body,
                                                           const HttpLimits& limits) const {
  // This path always uses kByMethod, so a POST or PATCH sent through it goes out at most once per
  // attempt.
  auto reply = send_request(bot_id, method, path, body, limits, Repeats::kByMethod);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(platform_api_error(reply->status, reply->body));
  }
  // Only a null body (an empty reply such as a 204) becomes an empty object; a non-JSON text stays
  // a JSON string.
  if (reply->body.is_null()) return nlohmann::json::object();
  return std::move(reply->body);
}

OpenApiClients build_openapi_client(const QqEndpoints& endpoints, const core::Clock& clock,
                                    HttpLimits rest_limits, HttpLimits token_limits,
                                    HttpLimits upload_limits) {
  HttpClientOptions options;
  // The token store and the client share this HttpClient, so the same reply cap bounds both.
  options.max_body_bytes = kMaxReplyBytes;
  auto http = std::make_shared<const HttpClient>(std::move(options));
  auto tokens = std::make_shared<TokenStore>(endpoints.token_url, http, clock, token_limits);
  auto client = std::make_shared<OpenApiClient>(endpoints.api_base, endpoints.sandbox_api_base,
                                                http, tokens, rest_limits, upload_limits);
  return {tokens, client};
}

}  // namespace velkor::qqapi
