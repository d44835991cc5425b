// Access tokens of the bots, and the registry of their credentials.
//
// A TokenStore caches one access token per bot and refreshes it from the platform's token
// endpoint when it is missing or within 60 s of its expiry. At most one token request per bot
// is in flight, whatever the secrets of its callers: concurrent callers with the same secret
// wait for it and share its outcome, success or failure, so a slow or failing endpoint costs
// every caller at most one bounded request; a caller with another secret waits for it too, then
// takes the token it cached or, when it failed, makes a request of its own. Different bots
// refresh in parallel. All operations are thread-safe and blocking.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"
#include "qqapi/error.h"
#include "qqapi/http.h"

namespace velkor::qqapi {

// The credentials of one bot; the bot id is the platform's AppID.
struct BotCredentials {
  std::string app_secret;
  bool sandbox = false;  // calls go to the sandbox OpenAPI address

  friend bool operator==(const BotCredentials&, const BotCredentials&) = default;
};

// The registry of bot credentials, keyed by bot id. Thread-safe.
class CredentialsRegistry {
 public:
  // Inserts the entry or replaces the existing one; the token cache is not touched.
  void register_bot_credentials(std::string_view bot_id, BotCredentials credentials);
  // Removes the entry; an absent entry is not an error.
  void forget_bot_credentials(std::string_view bot_id);
  // A copy of the entry, if present.
  std::optional<BotCredentials> find(std::string_view bot_id) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, BotCredentials> entries_;
};

// A successful reply of the token endpoint; both members are JSON strings.
struct TokenResp {
  std::string access_token;
  std::string expires_in;  // seconds, in decimal
};

// Reads a token endpoint reply. Fails with the parser's description when the text is not
// JSON, with "凭证响应嵌套超过 128 层" when it nests deeper than kMaxReplyDepth, or when a member
// is missing or not a string.
std::expected<TokenResp, std::string> parse_token_resp(std::string_view text);

// `expires_in` in seconds: an unsigned decimal with at most one leading "+"; anything else
// (empty, a sign alone, other characters, beyond 64 bits) gives 7200.
std::uint64_t parse_expires_in(std::string_view text);

// Tokens are refreshed when fewer than this many milliseconds of their life remain.
inline constexpr std::int64_t kTokenRefreshMarginMs = 60'000;

class TokenStore {
 public:
  // `token_url` is the token endpoint; `clock` must outlive the store. `limits` bound every
  // token request.
  TokenStore(std::string token_url, std::shared_ptr<const HttpClient> http,
             const core::Clock& clock = core::Clock::steady(), HttpLimits limits = kTokenLimits);
  ~TokenStore();
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // The bot's cached token while more than 60 s of its life remain; otherwise a new one,
  // posted for as {"appId": bot_id, "clientSecret": app_secret}. Errors (all framework errors,
  // retryable): 1002 "凭证请求失败: …", "凭证接口 HTTP …: …", "QQ 凭证无效（…）…",
  // "凭证响应解析失败: …"; 1003 "凭证响应读取失败: …". When the refresh fails while the
  // cached token has not yet expired, a warning is logged and the old token is returned.
  ApiResult<std::string> get_access_token(std::string_view bot_id, std::string_view app_secret);

  // Asks the token endpoint for a token for exactly this pair, as get_access_token would, but
  // outside the cache: the cache is neither read nor changed, no request in flight is joined,
  // and the token answered is dropped. What a credential check needs: a wrong secret cannot be
  // answered by a token cached for the bot, and the bot's cached token stays as it was. Same
  // errors as get_access_token (there is no fallback to an older token).
  ApiResult<void> check_credentials(std::string_view bot_id, std::string_view app_secret) const;

  // Drops the bot's cached token, so the next get_access_token refreshes.
  void invalidate_access_token(std::string_view bot_id);

  const std::string& token_url() const { return token_url_; }

 private:
  struct Cached {
    std::string access_token;
    std::int64_t expires_at_ms = 0;
  };
  struct Flight;

  std::optional<std::string> fresh_token(std::string_view bot_id) const;  // needs mu_
  ApiResult<std::string> refresh(std::string_view bot_id, std::string_view app_secret);
  // One request to the token endpoint; takes no lock.
  std::expected<TokenResp, ApiError> request_token(std::string_view bot_id,
                                                   std::string_view app_secret) const;

  const std::string token_url_;
  const std::shared_ptr<const HttpClient> http_;
  const core::Clock& clock_;
  const HttpLimits limits_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Cached> cache_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;  // by bot id
};

}  // namespace velkor::qqapi
