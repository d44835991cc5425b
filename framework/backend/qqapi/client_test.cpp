/*
 * Tests OpenApiClient against FakePlatform, a fake that records every request and answers with
 * scripted replies. The tests cover the shape of requests, how reply bodies are decoded, the size
 * and depth limits and the single 401 retry. They also cover unregistered bots, sandbox routing,
 * time limits, token errors passing through, gateway URL fetching and endpoint overrides from the
 * environment. Each test builds its own FakePlatform and sends for kBot without registering it
 * first. The with_token flag controls whether the fake starts with a token ready.
 */
#include "qqapi/client.h"

#include <gtest/gtest.h>

#include "qqapi/gateway.h"
#include "testing/qqapi_test_support.h"
#include "testing/scoped.h"

namespace velkor::qqapi {
namespace {

using nlohmann::json;
using test::FakePlatform;
using test::kBot;
using test::kToken;
using test::ScriptedReply;

// This is the token endpoint's path on the fake, used to script and count token fetches.
constexpr auto kTokenPath = test::FakeQqOpenApi::kTokenPath;

TEST(OpenApiRequest, SendsTheAuthorisedRequestAsGiven) {
  // Each case pairs the path handed to the client with what the fake records: the path without its
  // query, and the query on its own. Percent-encoding such as "g%20x" passes through unchanged.
  struct Case {
    HttpMethod method;
    const char* method_name;
    const char* path;
    const char* raw_path;
    const char* query;
    std::optional<json> body;
  } cases[] = {
      {HttpMethod::kGet, "GET", "/gateway", "/gateway", "", std::nullopt},
      {HttpMethod::kPost, "POST", "/v2/users/u1/messages", "/v2/users/u1/messages", "",
       json{{"content", "你好"}}},
      {HttpMethod::kDelete, "DELETE", "/channels/c1/messages/m1?hidetip=false",
       "/channels/c1/messages/m1", "hidetip=false", std::nullopt},
      {HttpMethod::kPatch, "PATCH", "/guilds/g%20x/mute", "/guilds/g%20x/mute", "",
       json{{"mute_seconds", "60"}}},
      {HttpMethod::kPut, "PUT", "/channels/c1/pins/m1", "/channels/c1/pins/m1", "", std::nullopt},
  };
  FakePlatform p;
  p.fake.set_default(ScriptedReply::json(200, json::object()));
  // Fetching the token up front keeps the token POST out of the first case's recorded requests, so
  // every case sees exactly one request.
  ASSERT_TRUE(p.tokens().get_access_token(kBot, test::kSecret));  // only API requests below
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    p.fake.clear_requests();
    // The body pointer is null when a case has no body, so both header paths are exercised.
    auto reply = p.client().openapi_request(kBot, c.method, c.path, c.body ? &*c.body : nullptr);
    ASSERT_TRUE(reply.has_value()) << fmt_api_error(reply.error());
    auto sent = p.fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method_name);
    EXPECT_EQ(sent[0].path, c.raw_path);
    EXPECT_EQ(sent[0].query, c.query);
    EXPECT_EQ(sent[0].header("Authorization"), "QQBot tok1");
    if (c.body) {
      EXPECT_EQ(sent[0].json(), *c.body);
      EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    } else {
      EXPECT_TRUE(sent[0].body.empty());
      EXPECT_FALSE(sent[0].header("Content-Type").has_value());
    }
    // Nothing beyond the transport's own headers and ours.
    for (const auto& [name, value] : sent[0].headers) {
      // Any header beyond these five fails the case.
      EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Authorization" ||
                  name == "Content-Type" || name == "Content-Length")
          << name << ": " << value;
    }
  }
}

// `depth` arrays, each holding the next: "[[...]]".
std::string nested_arrays(std::size_t depth) {
  // For example, depth 3 gives "[[[]]]".
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(OpenApiRequest, ReadsTheReplyBody) {
  // kMaxReplyDepth levels still parse, and one more level turns the reply into text.
  const std::string deepest_kept = nested_arrays(kMaxReplyDepth);
  const std::string too_deep = nested_arrays(kMaxReplyDepth + 1);
  // A 204 with no body gives null raw but an empty object from call_openapi_json. Text that is not
  // JSON stays a string in both. An invalid byte is replaced. A 500 with an empty body becomes a
  // platform error whose code is the status itself.
  struct Case {
    const char* name;
    ScriptedReply reply;
    json raw;                           // openapi_request's value
    std::optional<json> value;          // call_openapi_json's value, or
    std::optional<std::uint32_t> code;  // its platform error code
  } cases[] = {
      {"204 empty", {204, {}, "", {}}, nullptr, json::object(), {}},
      {"200 not json", {200, {}, "plain text", {}}, "plain text", json("plain text"), {}},
      {"200 object", ScriptedReply::json(200, {{"a", 1}}), {{"a", 1}}, json{{"a", 1}}, {}},
      {"200 invalid utf-8", {200, {}, "a\xff", {}}, "a\xEF\xBF\xBD", json("a\xEF\xBF\xBD"), {}},
      {"404 platform",
       ScriptedReply::json(404, {{"code", 11241}, {"message", "x"}}),
       {{"code", 11241}, {"message", "x"}},
       std::nullopt,
       11241u},
      {"500 empty", {500, {}, "", {}}, nullptr, std::nullopt, 500u},
      {"nesting at the limit",
       {200, {}, deepest_kept, {}},
       json::parse(deepest_kept),
       json::parse(deepest_kept),
       {}},
      // Copying or writing out a value nested this deep would exhaust the stack.
      {"nesting beyond the limit", {200, {}, too_deep, {}}, too_deep, json(too_deep), {}},
  };
  // A fresh FakePlatform per case keeps one case's scripted replies from reaching the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    p.fake.on("GET", "/x", c.reply);
    auto raw = p.client().openapi_request(kBot, HttpMethod::kGet, "/x");
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->status, c.reply.status);
    EXPECT_EQ(raw->body, c.raw);

    auto value = p.client().call_openapi_json(kBot, HttpMethod::kGet, "/x");
    if (c.value) {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, *c.value);
    } else {
      ASSERT_FALSE(value.has_value());
      // from_platform separates errors reported by the platform from the framework's own.
      EXPECT_TRUE(value.error().from_platform);
      EXPECT_EQ(value.error().code, *c.code);
    }
  }
}

// A platform that answers with an endless body must not fill the memory: past the limit the
// reply counts as one that could not be read. Bodies of 8 MiB take their time on a loaded
// machine: the exchanges have room.
TEST(OpenApiRequest, AReplyBodyBeyondTheLimitIsAReadFailure) {
  // The token endpoint is capped too: a token body one byte over the limit fails at the read stage
  // as a transport error. kRoomyLimits leaves time for 8 MiB transfers.
  FakePlatform no_token(/*with_token=*/false, test::kRoomyLimits);
  no_token.fake.on("POST", kTokenPath, {200, {}, std::string(kMaxReplyBytes + 1, ' '), {}});
  auto token = no_token.tokens().get_access_token(kBot, test::kSecret);
  ASSERT_FALSE(token.has_value()) << "a token from a body past the limit";
  EXPECT_EQ(token.error().code, kErrTransport);
  EXPECT_TRUE(token.error().message.starts_with("凭证响应读取失败: 响应体超过上限"))
      << token.error().message;

  FakePlatform p(/*with_token=*/true, test::kRoomyLimits);
  // A body of exactly the limit is read, and one byte more fails. The accepted body is not JSON,
  // so it comes back as a string of kMaxReplyBytes characters.
  p.fake.on("GET", "/at-limit", {200, {}, std::string(kMaxReplyBytes, 'a'), {}});
  p.fake.on("GET", "/past-limit", {200, {}, std::string(kMaxReplyBytes + 1, 'a'), {}});
  auto at_limit = p.client().openapi_request(kBot, HttpMethod::kGet, "/at-limit");
  ASSERT_TRUE(at_limit.has_value()) << fmt_api_error(at_limit.error());
  EXPECT_EQ(at_limit->body.get_ref<const std::string&>().size(), kMaxReplyBytes);
  auto past_limit = p.client().call_openapi_json(kBot, HttpMethod::kGet, "/past-limit");
  // The streamed message is built only when the assertion fails, that is, when the reply
  // unexpectedly has a value.
  ASSERT_FALSE(past_limit.has_value()) << "a reply of " << past_limit->dump().size() << " bytes";
  EXPECT_EQ(past_limit.error().code, kErrTransport);
  // A read failure counts as retryable and as the framework's own error.
  EXPECT_TRUE(past_limit.error().retryable);
  EXPECT_FALSE(past_limit.error().from_platform);
  EXPECT_TRUE(past_limit.error().message.starts_with("响应读取失败: 响应体超过上限"))
      << past_limit.error().message;
}

TEST(OpenApiRequest, RetriesOnceWithAFreshTokenAfter401) {
  FakePlatform p(/*with_token=*/false);
  // Tokens and replies are queued in order: the first request carries "old" and gets 401, then the
  // invalidated token is refetched as "new" for the second request.
  p.fake.on_token("old");
  p.fake.on_token("new");
  p.fake.on("GET", "/x", {401, {}, "", {}});
  p.fake.on("GET", "/x", ScriptedReply::json(200, {{"ok", true}}));

  auto reply = p.client().call_openapi_json(kBot, HttpMethod::kGet, "/x");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, (json{{"ok", true}}));
  auto sent = p.fake.requests_to("GET", "/x");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Authorization"), "QQBot old");
  EXPECT_EQ(sent[1].header("Authorization"), "QQBot new");
  // Two token fetches: the first one, and the one after the 401.
  EXPECT_EQ(p.fake.count("POST", kTokenPath), 2u);
}

TEST(OpenApiRequest, ASecond401IsReturned) {
  FakePlatform p;
  // Even a POST is sent again after a first 401, and the second 401 is returned without a third
  // try.
  p.fake.on("POST", "/x", ScriptedReply::json(401, {{"code", 11244}, {"message", "no auth"}}));
  json body = {{"k", "v"}};

  auto raw = p.client().openapi_request(kBot, HttpMethod::kPost, "/x", &body);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->status, 401);
  auto sent = p.fake.requests_to("POST", "/x");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json(), body);  // the same body again
  EXPECT_EQ(p.fake.count("POST", kTokenPath), 2u);

  // call_openapi_json turns the 401 into a platform error carrying the code from the reply body.
  auto value = p.client().call_openapi_json(kBot, HttpMethod::kPost, "/x", &body);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().code, 11244u);
  EXPECT_TRUE(value.error().from_platform);
}

TEST(OpenApiRequest, UnknownBotFailsWithoutTraffic) {
  FakePlatform p;
  auto r = p.client().call_openapi_json("ghost", HttpMethod::kGet, "/gateway");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), framework_api_error(kErrBotNotRegistered, "机器人 ghost 未注册"));

  p.api.client->forget_bot_credentials(kBot);
  p.api.client->forget_bot_credentials(kBot);  // absent: no error
  EXPECT_EQ(p.client().call_openapi_json(kBot, HttpMethod::kGet, "/gateway").error().code,
            kErrBotNotRegistered);
  // No request at all, not even a token fetch, because the credentials lookup comes first.
  EXPECT_TRUE(p.fake.requests().empty());
}

TEST(OpenApiRequest, SandboxBotsUseTheSandboxBase) {
  FakePlatform p;
  // The true flag routes this bot to the sandbox base, which the fake serves under the "/sandbox"
  // prefix.
  p.api.client->register_bot_credentials("sb", BotCredentials{"sec", true});
  p.fake.on("GET", "/sandbox/gateway", ScriptedReply::json(200, {{"url", "wss://sandbox"}}));
  p.fake.on("GET", "/gateway", ScriptedReply::json(200, {{"url", "wss://prod"}}));
  EXPECT_EQ(fetch_gateway_url(p.client(), "sb"), "wss://sandbox");
  EXPECT_EQ(fetch_gateway_url(p.client(), kBot), "wss://prod");

  // Re-registering replaces the entry.
  p.api.client->register_bot_credentials("sb", BotCredentials{"sec", false});
  EXPECT_EQ(fetch_gateway_url(p.client(), "sb"), "wss://prod");
}

TEST(OpenApiRequest, AHungServerHitsTheTimeLimit) {
  // kShortLimits makes the hang end quickly in a retryable transport error with the
  // request-failure prefix, not the read-failure one.
  FakePlatform p(/*with_token=*/true, test::kShortLimits);
  p.fake.on("GET", "/slow", ScriptedReply::hang());
  auto r = p.client().call_openapi_json(kBot, HttpMethod::kGet, "/slow");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kErrTransport);
  EXPECT_TRUE(r.error().message.starts_with("请求失败: ")) << r.error().message;
  EXPECT_TRUE(r.error().retryable);
}

TEST(OpenApiRequest, TokenErrorsPassThrough) {
  FakePlatform p(/*with_token=*/false);
  // A failing token endpoint gives kErrToken with the status and body in the message, and the API
  // route is never called.
  p.fake.on("POST", kTokenPath, {503, {}, "busy", {}});
  auto r = p.client().call_openapi_json(kBot, HttpMethod::kGet, "/gateway");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kErrToken);
  EXPECT_EQ(r.error().message, "凭证接口 HTTP 503: busy");
  EXPECT_EQ(p.fake.count("GET", "/gateway"), 0u);
}

TEST(FetchGatewayUrl, GivesTheUrlOrTheErrorsDisplayForm) {
  // A missing url and a non-string url give the same framework error. A platform error's display
  // form includes the trace_id from its body, while framework errors show an empty one.
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::expected<std::string, std::string> want;
  } cases[] = {
      {"url", ScriptedReply::json(200, {{"url", "wss://api.sgroup.qq.com/websocket"}}),
       "wss://api.sgroup.qq.com/websocket"},
      {"no url", ScriptedReply::json(200, {{"shards", 1}}),
       std::unexpected("框架错误 code=1003: 网关地址响应缺少 url (trace_id=)")},
      {"url not text", ScriptedReply::json(200, {{"url", 5}}),
       std::unexpected("框架错误 code=1003: 网关地址响应缺少 url (trace_id=)")},
      {"platform error",
       ScriptedReply::json(403, {{"code", 11298}, {"message", "denied"}, {"trace_id", "tr"}}),
       std::unexpected("平台错误 code=11298: denied (trace_id=tr)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    p.fake.on("GET", "/gateway", c.reply);
    EXPECT_EQ(fetch_gateway_url(p.client(), kBot), c.want);
  }
}

TEST(QqEndpoints, EnvironmentOverridesTheDefaults) {
  using velkor::test::ScopedEnv;
  {
    // All three variables are unset, so the defaults show.
    ScopedEnv api("VELKOR_QQ_API_BASE", std::nullopt);
    ScopedEnv sandbox("VELKOR_QQ_SANDBOX_API_BASE", std::nullopt);
    ScopedEnv token("VELKOR_QQ_TOKEN_URL", std::nullopt);
    QqEndpoints defaults = QqEndpoints::from_environment();
    EXPECT_EQ(defaults.api_base, "https://api.sgroup.qq.com");
    EXPECT_EQ(defaults.sandbox_api_base, "https://sandbox.api.sgroup.qq.com");
    EXPECT_EQ(defaults.token_url, "https://bots.qq.com/app/getAppAccessToken");
  }
  // A trailing slash on the API base is dropped, an empty sandbox value keeps the default, and the
  // token URL is taken as given.
  ScopedEnv api("VELKOR_QQ_API_BASE", "http://127.0.0.1:1/");
  ScopedEnv sandbox("VELKOR_QQ_SANDBOX_API_BASE", "");  // empty: default kept
  ScopedEnv token("VELKOR_QQ_TOKEN_URL", "http://127.0.0.1:2/app/getAppAccessToken");
  QqEndpoints e = QqEndpoints::from_environment();
  EXPECT_EQ(e.api_base, "http://127.0.0.1:1");
  EXPECT_EQ(e.sandbox_api_base, "https://sandbox.api.sgroup.qq.com");
  EXPECT_EQ(e.token_url, "http://127.0.0.1:2/app/getAppAccessToken");
}

}  // namespace
}  // namespace velkor::qqapi
