/*
 * Exercises TokenStore against a fake token endpoint, judging caching, sharing and failure
 * handling by how many POSTs reach the token path while a fake clock advances or threads race. The
 * cases cover reuse within the 60 s refresh margin, the forms parse_expires_in accepts, one shared
 * request per bot whatever the callers' secrets, the mapping of endpoint failures to retryable
 * framework errors, the fallback to an unexpired token with exactly one warning, and
 * check_credentials leaving the cache as it found it. Most tests build a fresh FakePlatform, so
 * request counts start at zero.
 */
#include "qqapi/token.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "core/log.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/qqapi_test_support.h"

namespace velkor::qqapi {
namespace {

using test::FakePlatform;
using test::kBot;
using test::kSecret;
using test::kToken;
using test::ScriptedReply;
using velkor::test::eventually;

// Every request count and lookup below filters on POST to this path.
constexpr auto kTokenPath = test::FakeQqOpenApi::kTokenPath;

// Two calls and one POST: the second call is answered from the cache. The single request carries
// the app credentials as a JSON body and no Authorization header.
TEST(TokenStore, FetchesWithTheAppCredentialsAndCachesTheToken) {
  FakePlatform p;
  ASSERT_EQ(p.tokens().get_access_token(kBot, kSecret), kToken);
  ASSERT_EQ(p.tokens().get_access_token(kBot, kSecret), kToken);

  auto sent = p.fake.requests_to("POST", kTokenPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json(), (nlohmann::json{{"appId", kBot}, {"clientSecret", kSecret}}));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].header("Authorization").has_value());
}

// Worked example: with expires_in "3600", advancing 3539 s leaves 61 s, more than the 60 s margin,
// so the second call reuses the token (1 request); advancing 3541 s leaves 59 s and forces a
// second POST. "" and "-5" count as 7200 s, "0" is stale at once, and the largest 64-bit value is
// still fresh after 10^12 ms.
TEST(TokenStore, RefreshesWithinAMinuteOfExpiry) {
  struct Case {
    const char* expires_in;
    std::int64_t advance_ms;
    std::size_t requests;  // after a second call
  } cases[] = {
      {"3600", (3600 - 61) * 1000LL, 1},  // 61 s left: reused
      {"3600", (3600 - 59) * 1000LL, 2},  // 59 s left: refreshed
      {"+3600", (3600 - 61) * 1000LL, 1},
      {"", (7200 - 61) * 1000LL, 1},  // unreadable: 7200 s
      {"-5", (7200 - 59) * 1000LL, 2},
      {"0", 0, 2},                                       // refreshed on every call
      {"18446744073709551615", 1'000'000'000'000LL, 1},  // far future, no overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    // Built without the default token reply, so the reply scripted by on_token with this case's
    // expires_in is the one served.
    FakePlatform p(/*with_token=*/false);
    p.fake.on_token(kToken, c.expires_in);
    ASSERT_TRUE(p.tokens().get_access_token(kBot, kSecret));
    // Moves the clock the store reads, so expiry is reached without sleeping.
    p.clock.advance(c.advance_ms);
    ASSERT_EQ(p.tokens().get_access_token(kBot, kSecret), kToken);
    EXPECT_EQ(p.fake.count("POST", kTokenPath), c.requests);
  }
}

// Invalidation drops only the named bot's entry, and an id that was never cached is accepted
// without effect; the next get therefore POSTs again.
TEST(TokenStore, InvalidateForcesARefresh) {
  FakePlatform p;
  ASSERT_TRUE(p.tokens().get_access_token(kBot, kSecret));
  p.tokens().invalidate_access_token(kBot);
  p.tokens().invalidate_access_token("never-seen");
  ASSERT_TRUE(p.tokens().get_access_token(kBot, kSecret));
  EXPECT_EQ(p.fake.count("POST", kTokenPath), 2u);
}

// Only an unsigned decimal with at most one leading '+' that fits in 64 bits is read; a lone sign,
// a double sign, a minus, a leading space or 2^64 all give the 7200 default.
TEST(ParseExpiresIn, AcceptsOnlyPlainUnsignedDecimals) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"3600", 3600},
      {"+3600", 3600},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"", 7200},
      {"+", 7200},
      {"a", 7200},
      {"-1", 7200},
      {"++1", 7200},
      {" 1", 7200},
      {"18446744073709551616", 7200},
  };
  for (const auto& [text, secs] : cases) EXPECT_EQ(parse_expires_in(text), secs) << text;
}

// Runs one get_access_token call per secret, all at once, and returns their outcomes.
std::vector<ApiResult<std::string>> concurrent_tokens(TokenStore& tokens,
                                                      const std::vector<std::string>& secrets) {
  const auto n = static_cast<std::ptrdiff_t>(secrets.size());
  // Pre-filled with an error, so a slot that no thread wrote fails any comparison with a token.
  std::vector<ApiResult<std::string>> out(secrets.size(), std::unexpected(ApiError{}));
  // The latch needs n arrivals, so no thread calls get_access_token until all n threads are
  // running, which makes the calls overlap.
  std::latch start(n);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    // Each thread writes only its own slot of out, so no lock is needed; the joins below make the
    // writes visible before out is returned.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      out[i] = tokens.get_access_token(kBot, secrets[i]);
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

// The same race with n callers that all hold kSecret.
std::vector<ApiResult<std::string>> concurrent_tokens(TokenStore& tokens, int n) {
  return concurrent_tokens(tokens, std::vector<std::string>(n, kSecret));
}

// The 300 ms delay keeps the first request in flight while the other seven callers arrive, so they
// wait for it: eight identical tokens from one POST.
TEST(TokenStore, ConcurrentCallersShareOneTokenRequest) {
  FakePlatform p(/*with_token=*/false);
  auto reply = ScriptedReply::json(200, {{"access_token", kToken}, {"expires_in", "7200"}});
  reply.delay = std::chrono::milliseconds(300);
  p.fake.on("POST", kTokenPath, reply);

  for (const auto& r : concurrent_tokens(p.tokens(), 8)) EXPECT_EQ(r, kToken);
  EXPECT_EQ(p.fake.count("POST", kTokenPath), 1u);
}

// kShortLimits bound the hanging request, so it ends as a request failure; the four callers all
// receive that one failure rather than each waiting out a request of its own.
TEST(TokenStore, AHungTokenRequestReleasesEveryWaiterWithItsError) {
  FakePlatform p(/*with_token=*/false, test::kShortLimits);
  p.fake.on("POST", kTokenPath, ScriptedReply::hang());

  for (const auto& r : concurrent_tokens(p.tokens(), 4)) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, kErrToken);
    EXPECT_TRUE(r.error().message.starts_with("凭证请求失败: ")) << r.error().message;
  }
  // Waiters took the leader's outcome instead of each waiting out a request of their own.
  EXPECT_EQ(p.fake.count("POST", kTokenPath), 1u);
}

// Sharing is per bot, not per secret: callers holding the other secret wait for the delayed
// request and, because it succeeded, take the token it cached instead of posting.
TEST(TokenStore, CallersWithDifferentSecretsShareOneRequestPerBot) {
  FakePlatform p(/*with_token=*/false);
  auto reply = ScriptedReply::json(200, {{"access_token", kToken}, {"expires_in", "7200"}});
  reply.delay = std::chrono::milliseconds(300);
  p.fake.on("POST", kTokenPath, reply);

  // Old and new secrets of one bot, as while its secret is being changed.
  const std::vector<std::string> secrets = {"old", "new", "old", "new", "old", "new"};
  for (const auto& r : concurrent_tokens(p.tokens(), secrets)) EXPECT_EQ(r, kToken);
  EXPECT_EQ(p.fake.count("POST", kTokenPath), 1u);
}

// Replies are served in the order scripted: the delayed refusal answers the "old" caller. The
// "new" caller waits for that request and, since it failed, sends its own, which gets kToken.
TEST(TokenStore, AFailedRequestIsNotTheAnswerForAnotherSecret) {
  FakePlatform p(/*with_token=*/false);
  auto refused = ScriptedReply::json(200, {{"code", 100016}, {"message", "invalid appid"}});
  refused.delay = std::chrono::milliseconds(300);
  p.fake.on("POST", kTokenPath, refused);
  p.fake.on_token(kToken);

  ApiResult<std::string> with_old = std::unexpected(ApiError{});
  std::thread old_caller([&] { with_old = p.tokens().get_access_token(kBot, "old"); });
  // Waits until the old request has reached the endpoint, so the new call is sure to find it in
  // flight.
  ASSERT_TRUE(eventually([&] { return p.fake.count("POST", kTokenPath) == 1; }));
  auto with_new = p.tokens().get_access_token(kBot, "new");
  old_caller.join();

  ASSERT_FALSE(with_old.has_value());
  EXPECT_TRUE(with_old.error().message.starts_with("QQ 凭证无效")) << with_old.error().message;
  EXPECT_EQ(with_new, kToken);
  auto sent = p.fake.requests_to("POST", kTokenPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json()["clientSecret"], "old");
  EXPECT_EQ(sent[1].json()["clientSecret"], "new");
}

// Every endpoint failure must come out with the token error code, retryable, not marked as from
// the platform, and without a trace id.
TEST(TokenStore, MapsEndpointFailuresToRetryableFrameworkErrors) {
  std::string long_text;
  // 300 three-byte characters; the expected message keeps only the first 66 (198 bytes), so the
  // body is cut on a character boundary and never inside one.
  for (int i = 0; i < 300; ++i) long_text += "汉";
  std::string quoted66;
  for (int i = 0; i < 66; ++i) quoted66 += "汉";
  // Writing out a code nested this deep would exhaust the stack: the reply is not read as JSON.
  const std::string deep_code = "{\"code\": " + std::string(kMaxReplyDepth + 1, '[') +
                                std::string(kMaxReplyDepth + 1, ']') + ", \"message\": \"m\"}";

  struct Case {
    const char* name;
    ScriptedReply reply;
    std::uint32_t code;
    std::string message;  // exact, or a prefix when `prefix` is set
    bool prefix = false;
  } cases[] = {
      {"non-2xx", {500, {}, "down", {}}, kErrToken, "凭证接口 HTTP 500: down"},
      {"non-2xx cut at a character",
       {502, {}, long_text, {}},
       kErrToken,
       "凭证接口 HTTP 502: " + quoted66},
      {"code and message on 200",
       ScriptedReply::json(200, {{"code", 100016}, {"message", "invalid appid"}}), kErrToken,
       "QQ 凭证无效（100016 \"invalid appid\"）：请到 QQ 开放平台重置 AppSecret 并更新机器人配置"},
      {"numeric expires_in",
       ScriptedReply::json(200, {{"access_token", "x"}, {"expires_in", 7200}}), kErrToken,
       "凭证响应解析失败: ", true},
      {"missing token", ScriptedReply::json(200, {{"expires_in", "7200"}}), kErrToken,
       "凭证响应解析失败: ", true},
      {"not json", {200, {}, "<html>", {}}, kErrToken, "凭证响应解析失败: ", true},
      {"code nested too deep", {200, {}, deep_code, {}}, kErrToken, "凭证响应解析失败: ", true},
      {"cut short in the token",
       {200, {}, R"({"access_token": "cut-token-0123456789)", {}},
       kErrToken,
       "凭证响应解析失败: ",
       true},
  };
  // A fresh platform per case, so no scripted reply carries over into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p(/*with_token=*/false);
    p.fake.on("POST", kTokenPath, c.reply);
    auto r = p.tokens().get_access_token(kBot, kSecret);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    if (c.prefix) {
      EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_TRUE(r.error().retryable);
    EXPECT_FALSE(r.error().from_platform);
    EXPECT_TRUE(r.error().trace_id.empty());
    // The message is logged and reaches apps: no part of a token is in it.
    EXPECT_EQ(r.error().message.find("cut-token"), std::string::npos) << r.error().message;
  }
}

TEST(TokenStore, UnreachableEndpointIsARequestFailure) {
  std::string url;
  {
    // The fake server is destroyed once its URL is read, so the store targets an endpoint that is
    // no longer served; with a real HttpClient and short limits the call fails as a retryable
    // request failure.
    test::FakeQqOpenApi gone;
    url = gone.token_url();
  }
  TokenStore tokens(url, std::make_shared<HttpClient>(), core::Clock::system(), test::kShortLimits);
  auto r = tokens.get_access_token(kBot, kSecret);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kErrToken);
  EXPECT_TRUE(r.error().message.starts_with("凭证请求失败: ")) << r.error().message;
  EXPECT_TRUE(r.error().retryable);
}

// The token is issued for 7200 s. With 30 s left the refresh gets HTTP 500 but the old token is
// still unexpired, so it is returned and one warning is logged; 30 s later it has expired and the
// 500 reaches the caller, with no second warning.
TEST(TokenStore, FailedRefreshFallsBackToAnUnexpiredToken) {
  velkor::test::LogCapture logs;

  FakePlatform p;
  p.fake.on("POST", kTokenPath, {500, {}, "down", {}});
  ASSERT_EQ(p.tokens().get_access_token(kBot, kSecret), kToken);

  p.clock.advance((7200 - 30) * 1000LL);  // 30 s left: refresh fails, old token still good
  EXPECT_EQ(p.tokens().get_access_token(kBot, kSecret), kToken);

  p.clock.advance(30 * 1000LL);  // expired: the failure comes through
  auto expired = p.tokens().get_access_token(kBot, kSecret);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().message, "凭证接口 HTTP 500: down");

  std::vector<log::Record> warnings;
  for (const auto& r : logs.records()) {
    if (r.target == "velkor_qqapi::token") warnings.push_back(r);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::kWarn);
  EXPECT_EQ(warnings[0].message,
            "凭证刷新失败，回退旧凭证: 框架错误 code=1002: 凭证接口 HTTP 500: down (trace_id=)");
  ASSERT_EQ(warnings[0].fields.size(), 1u);
  EXPECT_EQ(warnings[0].fields[0].name, "bot");
  // The bot id appears in the warning only masked, never in the clear.
  EXPECT_EQ(warnings[0].fields[0].value.to_string(), "****");
}

}  // namespace
}  // namespace velkor::qqapi

namespace velkor::qqapi {
namespace {

using test::FakePlatform;
using test::kBot;
using test::kSecret;
using test::kToken;
using test::ScriptedReply;

// A credential check asks the endpoint with exactly the pair given: a token cached for the bot
// answers nothing, and the cache comes out as it went in.
TEST(TokenStoreCheck, AsksTheEndpointAndLeavesTheCacheAlone) {
  FakePlatform p;  // the endpoint answers kToken, then refuses, then answers "tok-checked"
  p.fake.on("POST", kTokenPath,
            ScriptedReply::json(200, {{"code", 100016}, {"message", "invalid appid"}}));
  p.fake.on_token("tok-checked");
  ASSERT_EQ(p.tokens().get_access_token(kBot, kSecret), kToken);  // cached for 7200 s

  // The refusal is the second scripted reply; it answers this check although a valid token is
  // cached for the same bot.
  auto wrong = p.tokens().check_credentials(kBot, "wrong");
  ASSERT_FALSE(wrong.has_value()) << "a cached token is no answer for another secret";
  EXPECT_TRUE(wrong.error().message.starts_with("QQ 凭证无效")) << wrong.error().message;

  // Consumes the "tok-checked" reply, which is then dropped.
  EXPECT_TRUE(p.tokens().check_credentials(kBot, kSecret));

  auto sent = p.fake.requests_to("POST", kTokenPath);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].json(), (nlohmann::json{{"appId", kBot}, {"clientSecret", "wrong"}}));
  EXPECT_EQ(sent[2].json()["clientSecret"], kSecret);
  // Neither the refusal nor the checked token touched the cached one.
  EXPECT_EQ(p.tokens().get_access_token(kBot, kSecret), kToken);
  EXPECT_EQ(p.fake.count("POST", kTokenPath), 3u);

  // Nothing cached for a bot that was only checked.
  EXPECT_TRUE(p.tokens().check_credentials("checked-only", "s"));
  // The check cached nothing for this bot, so this get sends its own request: two more POSTs, five
  // in all.
  EXPECT_EQ(p.tokens().get_access_token("checked-only", "s"), "tok-checked");
  EXPECT_EQ(p.fake.count("POST", kTokenPath), 5u);
}

// check_credentials maps an HTTP 500 to the same message and code as get_access_token, with no
// cached token to fall back on.
TEST(TokenStoreCheck, FailuresCarryTheTokenErrors) {
  FakePlatform p(/*with_token=*/false);
  p.fake.on("POST", kTokenPath, {500, {}, "down", {}});
  auto failed = p.tokens().check_credentials(kBot, kSecret);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "凭证接口 HTTP 500: down");
  EXPECT_EQ(failed.error().code, kErrToken);
}

}  // namespace
}  // namespace velkor::qqapi
