// The OpenAPI client: authorised requests for registered bots.
//
// Each request goes to the production or the sandbox base, chosen by the bot's registered
// credentials, with the header Authorization "QQBot <token>". When the platform answers 401,
// the bot's token is dropped and the request is sent once more with a fresh one. Thread-safe
// and blocking; every request is bounded by the client's time limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "qqapi/endpoints.h"
#include "qqapi/error.h"
#include "qqapi/http.h"
#include "qqapi/token.h"

namespace velkor::qqapi {

// A platform reply of any status. The body is the parsed JSON, a JSON string holding a text
// that is not JSON, or null for an empty body.
struct OpenApiReply {
  std::uint16_t status = 0;
  nlohmann::json body;
};

// Whether a request may reach the platform twice. libcurl sends a request again on a new
// connection when the kept connection it went out on closes before any byte of the reply, though
// the platform may have taken it.
enum class Repeats : std::uint8_t {
  // GET, PUT and DELETE may (a repeat changes nothing more); POST and PATCH go out at most once.
  kByMethod,
  // The platform drops a repeat: a passive reply carrying its msg_id with a msg_seq, which the
  // platform takes once for that msg_id.
  kDropped,
};

class OpenApiClient {
 public:
  // The bases are origins without a trailing slash, e.g. "https://api.sgroup.qq.com".
  // `limits` bound every request except media uploads, which `upload_limits` bound.
  OpenApiClient(std::string api_base, std::string sandbox_api_base,
                std::shared_ptr<const HttpClient> http, std::shared_ptr<TokenStore> tokens,
                HttpLimits limits = kRestLimits, HttpLimits upload_limits = kUploadLimits);

  void register_bot_credentials(std::string_view bot_id, BotCredentials credentials) {
    credentials_.register_bot_credentials(bot_id, std::move(credentials));
  }
  void forget_bot_credentials(std::string_view bot_id) {
    credentials_.forget_bot_credentials(bot_id);
  }
  const CredentialsRegistry& credentials() const { return credentials_; }
  TokenStore& tokens() const { return *tokens_; }
  const std::shared_ptr<TokenStore>& token_store() const { return tokens_; }
  const std::string& api_base() const { return api_base_; }
  const std::string& sandbox_api_base() const { return sandbox_api_base_; }
  const HttpLimits& upload_limits() const { return upload_limits_; }

  // Sends `method` base + `path` (which begins with "/" and may carry a query) for the bot,
  // with `body` as JSON text when given, sent again after a closed connection as `repeats` says.
  // Any status is a success here. Errors: 1001
  // "机器人 <id> 未注册" (nothing is sent), the token errors of TokenStore, 1003 "请求失败: …"
  // and 1003 "响应读取失败: …".
  ApiResult<OpenApiReply> openapi_request(std::string_view bot_id, HttpMethod method,
                                          std::string_view path,
                                          const nlohmann::json* body = nullptr,
                                          Repeats repeats = Repeats::kByMethod) const;

  // openapi_request, then a status outside 200..299 becomes platform_api_error; a null body
  // becomes an empty object.
  ApiResult<nlohmann::json> call_openapi_json(std::string_view bot_id, HttpMethod method,
                                              std::string_view path,
                                              const nlohmann::json* body = nullptr) const;
  // The same, bounded by `limits` instead of the client's own (media uploads).
  ApiResult<nlohmann::json> call_openapi_json(std::string_view bot_id, HttpMethod method,
                                              std::string_view path, const nlohmann::json* body,
                                              const HttpLimits& limits) const;

 private:
  ApiResult<OpenApiReply> send_request(std::string_view bot_id, HttpMethod method,
                                       std::string_view path, const nlohmann::json* body,
                                       const HttpLimits& limits, Repeats repeats) const;

  const std::string api_base_;
  const std::string sandbox_api_base_;
  const std::shared_ptr<const HttpClient> http_;
  const std::shared_ptr<TokenStore> tokens_;
  const HttpLimits limits_;
  const HttpLimits upload_limits_;
  CredentialsRegistry credentials_;
};

struct OpenApiClients {
  std::shared_ptr<TokenStore> tokens;
  std::shared_ptr<OpenApiClient> client;
};

// One shared HTTP client (reading replies up to kMaxReplyBytes), the token store on
// `endpoints.token_url` and the OpenAPI client on the two bases, with empty caches and registry.
// Makes no request.
OpenApiClients build_openapi_client(const QqEndpoints& endpoints,
                                    const core::Clock& clock = core::Clock::steady(),
                                    HttpLimits rest_limits = kRestLimits,
                                    HttpLimits token_limits = kTokenLimits,
                                    HttpLimits upload_limits = kUploadLimits);

// Largest reply body read from the token endpoint or the OpenAPI; a longer one ends the
// exchange at the read stage. No reply of theirs comes near it.
inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;

// Deepest nesting of arrays and objects taken from a reply as JSON. Copying or writing out a
// deeper value would exhaust the stack, so such a reply counts as text that is not JSON.
inline constexpr std::size_t kMaxReplyDepth = 128;

// A reply body as JSON: null when empty, the parsed value when it is JSON nested at most
// kMaxReplyDepth deep, else a JSON string holding the text (invalid UTF-8 replaced).
nlohmann::json reply_json(std::string_view bytes);

}  // namespace velkor::qqapi
