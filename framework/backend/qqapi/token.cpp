/*
 * Handles bot credentials and OpenAPI access tokens. CredentialsRegistry is a map from bot id to
 * credentials, guarded by a mutex. TokenStore caches one token per bot, with an expiry in
 * milliseconds. When a token is missing or near expiry, only one request runs per bot at a time,
 * and other callers wait on its Flight. Token replies are parsed strictly, and every failure
 * becomes an ApiError. A failed refresh falls back to the cached token while that token's real
 * expiry has not passed.
 */
#include "qqapi/token.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <limits>
#include <utility>

#include "core/decimal.h"
#include "core/json/json_read.h"
#include "core/json/json_write.h"
#include "core/log.h"
#include "core/mask.h"
#include "core/saturating.h"
#include "core/utf8.h"
#include "qqapi/client.h"

namespace velkor::qqapi {

void CredentialsRegistry::register_bot_credentials(std::string_view bot_id,
                                                   BotCredentials credentials) {
  std::lock_guard lock(mu_);
  // Registering a bot again replaces its credentials.
  entries_.insert_or_assign(std::string(bot_id), std::move(credentials));
}

void CredentialsRegistry::forget_bot_credentials(std::string_view bot_id) {
  std::lock_guard lock(mu_);
  entries_.erase(std::string(bot_id));
}

std::optional<BotCredentials> CredentialsRegistry::find(std::string_view bot_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(bot_id));
  if (it == entries_.end()) return std::nullopt;
  // The credentials are copied out under the lock, so the caller holds no reference into the map.
  return it->second;
}

// Both fields must be JSON strings. With {"access_token":"t","expires_in":7200} the result is an
// error, because 7200 is a number. access_token is checked first, so a reply missing both fields
// reports access_token.
std::expected<TokenResp, std::string> parse_token_resp(std::string_view text) {
  // Bounded like every reply: a deeper text is refused, not built.
  bool too_deep = false;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text, core::DepthLimit{kMaxReplyDepth, &too_deep});
  } catch (const nlohmann::json::exception& e) {
    // The text the parser read last can be the access token.
    return std::unexpected(core::without_last_read(e.what()));
  }
  if (too_deep) {
    return std::unexpected(fmt::format("凭证响应嵌套超过 {} 层", kMaxReplyDepth));
  }
  if (!j.is_object()) return std::unexpected(std::string("凭证响应不是 JSON 对象"));
  TokenResp resp;
  for (auto [key, out] :
       {std::pair{"access_token", &resp.access_token}, std::pair{"expires_in", &resp.expires_in}}) {
    auto it = j.find(key);
    if (it == j.end()) return std::unexpected(fmt::format("缺少字段 {}", key));
    if (!it->is_string()) {
      return std::unexpected(fmt::format("字段 {} 须为字符串（收到 {}）", key, it->type_name()));
    }
    *out = it->get<std::string>();
  }
  return resp;
}

// Text that is not an unsigned decimal falls back to 7200 seconds; for example, "abc" gives 7200.
std::uint64_t parse_expires_in(std::string_view text) {
  constexpr std::uint64_t kDefault = 7200;
  return core::parse_unsigned_decimal(text).value_or(kDefault);
}

// One token request in flight for a bot, made with `app_secret`.
struct TokenStore::Flight {
  explicit Flight(std::string secret) : app_secret(std::move(secret)) {}

  // Waiters compare this with their own secret to decide whether the outcome answers them.
  const std::string app_secret;
  std::mutex mu;
  std::condition_variable cv;
  // Stays empty until finish, and wait blocks on it.
  std::optional<ApiResult<std::string>> outcome;

  // The outcome is set under the lock and the waiters are notified after it is released. Because
  // wait checks a predicate, a notify that comes before a wait is not lost.
  void finish(ApiResult<std::string> result) {
    {
      std::lock_guard lock(mu);
      outcome = std::move(result);
    }
    cv.notify_all();
  }

  ApiResult<std::string> wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return outcome.has_value(); });
    // A copy is returned, so any number of waiters can read the same outcome.
    return *outcome;
  }
};

TokenStore::TokenStore(std::string token_url, std::shared_ptr<const HttpClient> http,
                       const core::Clock& clock, HttpLimits limits)
    : token_url_(std::move(token_url)), http_(std::move(http)), clock_(clock), limits_(limits) {}

TokenStore::~TokenStore() = default;

// The caller must hold mu_. A token counts as fresh only while now plus the refresh margin is
// still before its expiry, so it is renewed a little early. The saturating add keeps a time near
// the maximum from wrapping.
std::optional<std::string> TokenStore::fresh_token(std::string_view bot_id) const {
  auto it = cache_.find(std::string(bot_id));
  if (it == cache_.end()) return std::nullopt;
  if (core::saturating_add(clock_.now_ms(), kTokenRefreshMarginMs) < it->second.expires_at_ms) {
    return it->second.access_token;
  }
  return std::nullopt;
}

ApiResult<std::string> TokenStore::get_access_token(std::string_view bot_id,
                                                    std::string_view app_secret) {
  const std::string bot(bot_id);
  std::shared_ptr<Flight> flight;
  // Loops until this caller either gets a fresh token, gets an answer from a flight made with the
  // same secret, or becomes the owner of a new flight.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (auto token = fresh_token(bot_id)) return *token;
      auto it = flights_.find(bot);
      if (it == flights_.end()) {
        flight = std::make_shared<Flight>(std::string(app_secret));
        flights_.emplace(bot, flight);
        // The loop ends with `flight` owned by this caller, and the request itself is made outside
        // mu_.
        break;  // this caller makes the request
      }
      flight = it->second;
    }
    // A request made with the same secret answers this caller too. One made with another
    // secret only fills the cache: once it ends, the cache is asked again and, when the token
    // is still missing, this caller makes a request of its own.
    auto outcome = flight->wait();
    if (flight->app_secret == app_secret) return outcome;
  }

  // This placeholder is always overwritten by refresh or by the catch.
  ApiResult<std::string> outcome = std::unexpected(ApiError{});
  // The catch makes sure the flight is always finished. Otherwise its waiters would block forever.
  try {
    outcome = refresh(bot_id, app_secret);
  } catch (const std::exception& e) {
    outcome = std::unexpected(ApiError{.message = fmt::format("凭证请求失败: {}", e.what()),
                                       .trace_id = {},
                                       .code = kErrToken,
                                       .retryable = true,
                                       .from_platform = false});
  }
  {
    std::lock_guard lock(mu_);
    // Waiters hold the flight through its shared_ptr, so it can be removed from the map before it
    // is finished. A later caller then consults the cache or starts a new flight.
    flights_.erase(bot);
  }
  flight->finish(outcome);
  return outcome;
}

void TokenStore::invalidate_access_token(std::string_view bot_id) {
  std::lock_guard lock(mu_);
  // A flight already running is not affected by this.
  cache_.erase(std::string(bot_id));
}

namespace {

// Every token error is marked retryable and as not coming from the platform.
ApiError token_error(std::uint32_t code, std::string message) {
  return ApiError{.message = std::move(message),
                  .trace_id = {},
                  .code = code,
                  .retryable = true,
                  .from_platform = false};
}

// The token from a reply, or the error the reply stands for.
std::expected<TokenResp, ApiError> read_token_reply(
    const std::expected<HttpResponse, HttpError>& reply) {
  if (!reply) {
    // A failure while reading the reply counts as a transport error; a failure at any earlier
    // stage counts as a token error.
    if (reply.error().stage == HttpError::Stage::kRead) {
      return std::unexpected(
          token_error(kErrTransport, fmt::format("凭证响应读取失败: {}", reply.error().message)));
    }
    return std::unexpected(
        token_error(kErrToken, fmt::format("凭证请求失败: {}", reply.error().message)));
  }
  std::string text = core::utf8_lossy(reply->body);
  // The status error quotes at most 200 bytes of the body, cut so that no character is split.
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(token_error(kErrToken, fmt::format("凭证接口 HTTP {}: {}", reply->status,
                                                              core::utf8_prefix(text, 200))));
  }
  auto resp = parse_token_resp(text);
  if (resp) return *std::move(resp);
  auto j = reply_json(text);  // a reply nested too deep to write out is not an object here
  // A reply that fails to parse but has the shape {code, message} is reported as invalid
  // credentials, quoting both fields.
  if (j.is_object() && j.contains("code") && j.contains("message")) {
    return std::unexpected(token_error(
        kErrToken,
        fmt::format("QQ 凭证无效（{} {}）：请到 QQ 开放平台重置 AppSecret 并更新机器人配置",
                    core::json_text(j["code"]), core::json_text(j["message"]))));
  }
  return std::unexpected(token_error(kErrToken, fmt::format("凭证响应解析失败: {}", resp.error())));
}

}  // namespace

// Neither locks nor touches the cache. check_credentials and refresh both use it.
std::expected<TokenResp, ApiError> TokenStore::request_token(std::string_view bot_id,
                                                             std::string_view app_secret) const {
  nlohmann::json body = {{"appId", bot_id}, {"clientSecret", app_secret}};
  HttpRequest request{
      .method = HttpMethod::kPost,
      .url = token_url_,
      .headers = {{"Content-Type", "application/json"}},
      .body = core::json_text(body),
      .limits = limits_,
  };
  return read_token_reply(http_->send(request));
}

// Tries the secret without caching the token and turns any exception into a token error.
ApiResult<void> TokenStore::check_credentials(std::string_view bot_id,
                                              std::string_view app_secret) const {
  try {
    auto token = request_token(bot_id, app_secret);
    if (!token) return std::unexpected(std::move(token.error()));
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(token_error(kErrToken, fmt::format("凭证请求失败: {}", e.what())));
  }
}

ApiResult<std::string> TokenStore::refresh(std::string_view bot_id, std::string_view app_secret) {
  // The request is made before taking mu_, so other bots are not held up while it runs.
  auto token = request_token(bot_id, app_secret);

  std::lock_guard lock(mu_);
  std::int64_t now = clock_.now_ms();
  if (token) {
    // The seconds are clamped to the int64 maximum so the cast cannot wrap, and the multiply and
    // add saturate. For example, "7200" at now = 1,700,000,000,000 expires at 1,700,007,200,000.
    std::uint64_t secs = std::min<std::uint64_t>(parse_expires_in(token->expires_in),
                                                 std::numeric_limits<std::int64_t>::max());
    std::int64_t expires_at =
        core::saturating_add(now, core::saturating_mul(static_cast<std::int64_t>(secs), 1000));
    cache_.insert_or_assign(std::string(bot_id), Cached{token->access_token, expires_at});
    return token->access_token;
  }
  auto it = cache_.find(std::string(bot_id));
  // The fallback ignores the refresh margin. A token that fresh_token no longer returns is still
  // used here until its real expiry, and the cache is left unchanged.
  if (it != cache_.end() && it->second.expires_at_ms > now) {
    log::warn("velkor_qqapi::token",
              fmt::format("凭证刷新失败，回退旧凭证: {}", fmt_api_error(token.error())),
              {core::bot_field(bot_id)});
    return it->second.access_token;
  }
  return std::unexpected(token.error());
}

}  // namespace velkor::qqapi
