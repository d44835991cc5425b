#include "qqapi/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/blocking_deadline.h"
#include "qqapi/kept_connection_test_support.h"
#include "testing/descriptors.h"
#include "testing/qqapi_test_support.h"
#include "testing/scoped.h"

namespace velkor::qqapi {
namespace {

using test::DropsEveryKeptConnection;
using test::FakeQqOpenApi;
using test::ScriptedReply;

TEST(HttpClient, SendsThePathAsIsAndFollowsNoRedirect) {
  FakeQqOpenApi fake;
  fake.on("GET", "/v2/users/../x", {302, {{"Location", "/elsewhere"}}, "", {}});
  HttpClient http;
  const char* paths[] = {"/v2/users/../x", "/v2/users/%2E%2E/x", "/a/./b?q=%2F"};
  for (const char* path : paths) {
    auto reply = http.send({.method = HttpMethod::kGet,
                            .url = fake.base_url() + path,
                            .headers = {},
                            .body = std::nullopt,
                            .limits = test::kRoomyLimits});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
  }
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 3u);  // the redirect was not followed
  EXPECT_EQ(sent[0].path, "/v2/users/../x");
  EXPECT_EQ(sent[1].path, "/v2/users/%2E%2E/x");
  EXPECT_EQ(sent[2].path, "/a/./b");
  EXPECT_EQ(sent[2].query, "q=%2F");
}

TEST(HttpClient, CarriesHeadersBothWaysAndRawBodies) {
  FakeQqOpenApi fake;
  fake.on("PUT", "/p", {201, {{"X-Trace", "abc"}}, std::string("r\0w", 3), {}});
  HttpClient http;
  auto put = http.send({.method = HttpMethod::kPut,
                        .url = fake.base_url() + "/p",
                        .headers = {{"X-One", "1"}},
                        .body = std::nullopt,
                        .limits = test::kRoomyLimits});
  ASSERT_TRUE(put.has_value()) << put.error().message;
  EXPECT_EQ(put->status, 201);
  EXPECT_EQ(find_header(put->headers, "x-trace"), "abc");
  EXPECT_EQ(put->body, std::string("r\0w", 3));

  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-One"), "1");
  // A body-less PUT says so, and is not dressed up as a form.
  EXPECT_EQ(sent[0].header("Content-Length"), "0");
  EXPECT_FALSE(sent[0].header("Content-Type").has_value());
  EXPECT_FALSE(sent[0].header("Expect").has_value());
}

TEST(HttpClient, StallLimitEndsOnlyAnExchangeThatStopsMoving) {
  ScriptedReply trickle{200, {}, "slow and steady", {}};
  // 3 s in all, longer than the stall limit; never more than a tenth of it without a byte, so
  // that a loaded machine's pauses stay far inside it.
  trickle.pace = std::chrono::milliseconds(200);
  ScriptedReply headers_only{200, {}, "x", {}};
  headers_only.pace = std::chrono::hours(1);

  struct Case {
    const char* name;
    ScriptedReply reply;
    bool ok;
    HttpError::Stage stage = HttpError::Stage::kSend;
  } cases[] = {
      {"a body that keeps coming", trickle, true},
      {"no answer", ScriptedReply::hang(), false, HttpError::Stage::kSend},
      {"headers, then nothing", headers_only, false, HttpError::Stage::kRead},
  };
  const HttpLimits limits{std::chrono::seconds(5), std::chrono::seconds(20),
                          std::chrono::seconds(2)};
  HttpClient http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQqOpenApi fake;
    fake.on("POST", "/up", c.reply);
    auto reply = http.send({.method = HttpMethod::kPost,
                            .url = fake.base_url() + "/up",
                            .headers = {},
                            .body = std::string(100'000, 'a'),
                            .limits = limits});
    if (c.ok) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(reply->body, c.reply.body);
      continue;
    }
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().stage, c.stage);
    EXPECT_EQ(reply.error().message, std::string(kStalledMessage) + ": 2000 ms 内未收发任何数据");
  }
}

TEST(HttpClient, ABodyPastItsLimitIsNotReadButItsStatusAndHeadersAre) {
  FakeQqOpenApi fake;
  fake.on("GET", "/fits", {200, {}, std::string(64, 'a'), {}});
  fake.on("GET", "/big", {503, {{"X-Trace", "t1"}}, std::string(65, 'a'), {}});
  HttpClient http(HttpClientOptions{.trusted_roots_pem = {}, .max_body_bytes = 64});
  auto get = [&](const char* path) {
    return http.send({.method = HttpMethod::kGet,
                      .url = fake.base_url() + path,
                      .headers = {},
                      .body = std::nullopt,
                      .limits = test::kRoomyLimits});
  };
  const auto fits = get("/fits");
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_EQ(fits->body.size(), 64u);
  const auto big = get("/big");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().stage, HttpError::Stage::kRead);
  EXPECT_EQ(big.error().message, std::string(kBodyTooLargeMessage) + ": 64 字节");
  EXPECT_EQ(big.error().status, 503);
  EXPECT_EQ(find_header(big.error().headers, "x-trace"), "t1");
}

// Exchanges without a stall limit run on the client's own event loop; each ends as libcurl's
// would, whether it completes piece by piece, times out or cannot connect.
TEST(HttpClient, EndsEveryExchangeWithLibcurlsOutcome) {
  ScriptedReply paced{200, {{"X-Trace", "p"}}, "piece by piece", {}};
  paced.pace = std::chrono::milliseconds(5);
  ScriptedReply late_body{200, {}, "x", {}};
  late_body.pace = std::chrono::hours(1);

  // A time limit that the exchanges which hang run into; the one that completes has room for
  // a loaded machine.
  const HttpLimits hung_limits{std::chrono::seconds(5), std::chrono::seconds(1)};
  const HttpLimits complete_limits{std::chrono::seconds(5), std::chrono::seconds(20)};
  struct Case {
    const char* name;
    std::optional<ScriptedReply> reply;  // none: nothing listens on the port
    bool ok;
    HttpError::Stage stage = HttpError::Stage::kSend;
    const char* message_part = "";
    bool out_of_descriptors = false;  // no socket can be opened
  } cases[] = {
      {"a body in many pieces", paced, true},
      {"no answer", ScriptedReply::hang(), false, HttpError::Stage::kSend, "timed out"},
      {"headers, then nothing", late_body, false, HttpError::Stage::kRead, "timed out"},
      {"nobody listening", std::nullopt, false, HttpError::Stage::kSend, "connect"},
      // Said as such: libcurl alone would call it "Couldn't connect to server".
      {"no descriptor left for the socket", std::nullopt, false, HttpError::Stage::kSend,
       "无法建立连接: 本进程的文件描述符已用尽（EMFILE）", true},
  };
  HttpClient http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeQqOpenApi> fake(std::in_place);
    const std::string url = fake->base_url() + "/x";
    if (c.reply) {
      fake->on("POST", "/x", *c.reply);
    } else {
      fake.reset();  // its port is closed again
    }
    std::optional<velkor::test::DescriptorsExhausted> exhausted;
    if (c.out_of_descriptors) {
      exhausted.emplace();
      ASSERT_TRUE(exhausted->active());
    }
    auto reply = http.send({.method = HttpMethod::kPost,
                            .url = url,
                            .headers = {},
                            .body = std::string("{}"),
                            .limits = c.ok ? complete_limits : hung_limits});
    exhausted.reset();
    if (c.ok) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(reply->body, c.reply->body);
      EXPECT_EQ(find_header(reply->headers, "X-Trace"), "p");
      continue;
    }
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().stage, c.stage);
    EXPECT_NE(reply.error().message.find(c.message_part), std::string::npos)
        << reply.error().message;
  }
}

// A deadline of the calling thread ends an exchange before its own limits would: one that has
// passed sends nothing, one ahead ends a peer's silence when it comes.
TEST(HttpClient, ADeadlineOfTheCallingThreadShortensTheExchangesLimits) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ahead;
    std::size_t reached;  // requests that reach the peer
  } cases[] = {
      {"passed", std::chrono::milliseconds(-1), 0},
      // Time enough for a loaded machine to reach the peer before the deadline ends the wait.
      {"ahead", std::chrono::seconds(3), 1},
  };
  const HttpLimits limits{std::chrono::seconds(30), std::chrono::seconds(60)};
  HttpClient http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQqOpenApi fake;
    fake.on("POST", "/x", ScriptedReply::hang());
    const auto start = std::chrono::steady_clock::now();
    std::expected<HttpResponse, HttpError> reply;
    {
      const core::BlockingDeadline bounded(start + c.ahead);
      // A later deadline set inside does not move it.
      const core::BlockingDeadline later(start + std::chrono::minutes(5));
      reply = http.send({.method = HttpMethod::kPost,
                         .url = fake.base_url() + "/x",
                         .headers = {},
                         .body = std::string("{}"),
                         .limits = limits});
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().cause, HttpError::Cause::kTimeout) << reply.error().message;
    EXPECT_LT(took, std::chrono::seconds(25))
        << "the exchange ran to its own limit: "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(fake.count("POST", "/x"), c.reached);
    EXPECT_EQ(core::BlockingDeadline::current(), std::nullopt);
  }
}

// An operator's proxy settings in the environment are followed: through the proxy unless the
// host is excepted.
TEST(HttpClient, FollowsTheEnvironmentsProxySettings) {
  FakeQqOpenApi proxy;
  FakeQqOpenApi origin;
  struct Case {
    const char* name;
    std::string http_proxy;
    std::optional<std::string> no_proxy;
    std::string url;
    FakeQqOpenApi* reached;
  } cases[] = {
      // Port 1 is closed: only a request through the proxy succeeds.
      {"through the proxy", proxy.base_url(), std::nullopt, "http://127.0.0.1:1/x", &proxy},
      // The proxy is closed: only a direct request succeeds.
      {"the host excepted", "http://127.0.0.1:1", "127.0.0.1", origin.base_url() + "/x", &origin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.clear_requests();
    origin.clear_requests();
    velkor::test::ScopedEnv http_proxy("http_proxy", c.http_proxy);
    velkor::test::ScopedEnv no_proxy("no_proxy", c.no_proxy);
    velkor::test::ScopedEnv upper_no_proxy("NO_PROXY", std::nullopt);
    velkor::test::ScopedEnv all_proxy("all_proxy", std::nullopt);
    velkor::test::ScopedEnv upper_all_proxy("ALL_PROXY", std::nullopt);
    HttpClient http;
    auto reply = http.send({.method = HttpMethod::kGet,
                            .url = c.url,
                            .headers = {},
                            .body = std::nullopt,
                            .limits = test::kRoomyLimits});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    auto sent = c.reached->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].path.ends_with("/x")) << sent[0].path;
  }
}

// One client reuses its handles: each request goes out as given, with nothing of the method,
// body, headers, sink or stall limit of the requests before it.
TEST(HttpClient, EachRequestOnAReusedHandleCarriesOnlyItsOwnSettings) {
  FakeQqOpenApi fake;
  fake.set_default({200, {}, "ok", {}});
  const HttpLimits stall_limits{std::chrono::seconds(5), std::chrono::seconds(20),
                                std::chrono::seconds(2)};
  struct Case {
    const char* name;
    HttpMethod method;
    std::optional<std::string> body;
    std::vector<HttpHeader> headers;
    HttpLimits limits = test::kRoomyLimits;
    bool sink = false;
  } cases[] = {
      {"post with a body and a type",
       HttpMethod::kPost,
       "{\"a\":1}",
       {{"Content-Type", "application/json"}, {"X-One", "1"}}},
      {"get after a post", HttpMethod::kGet, std::nullopt, {}},
      {"put with a body", HttpMethod::kPut, "put-body", {{"X-Two", "2"}}, stall_limits},
      {"delete after a put", HttpMethod::kDelete, std::nullopt, {}},
      {"patch without a body", HttpMethod::kPatch, std::nullopt, {}, stall_limits, true},
      {"post without a body", HttpMethod::kPost, std::nullopt, {}},
      {"get after everything", HttpMethod::kGet, std::nullopt, {{"X-Three", "3"}}},
      // Each after a request that ended well without a stall limit, on the same handle.
      {"post after a get", HttpMethod::kPost, "{\"b\":2}", {{"Content-Type", "application/json"}}},
      {"delete after a post", HttpMethod::kDelete, std::nullopt, {}},
      {"put after a delete", HttpMethod::kPut, "p", {{"X-One", "1"}}},
      {"patch without a body after a put", HttpMethod::kPatch, std::nullopt, {}},
      {"get after a patch", HttpMethod::kGet, std::nullopt, {}},
  };
  HttpClient http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    std::string sunk;
    HttpRequest request{.method = c.method,
                        .url = fake.base_url() + "/r",
                        .headers = c.headers,
                        .body = c.body,
                        .limits = c.limits};
    if (c.sink) {
      request.body_sink = [&sunk](std::string_view piece) {
        sunk.append(piece);
        return true;
      };
    }
    auto reply = http.send(request);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->body, c.sink ? "" : "ok");
    EXPECT_EQ(sunk, c.sink ? "ok" : "");
    auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, method_name(c.method));
    EXPECT_EQ(sent[0].body, c.body.value_or(""));
    const bool sends_length = c.method != HttpMethod::kGet && c.method != HttpMethod::kDelete;
    EXPECT_EQ(sent[0].header("Content-Length"),
              sends_length ? std::optional<std::string>(std::to_string(c.body.value_or("").size()))
                           : std::nullopt);
    EXPECT_EQ(sent[0].header("Content-Type"), find_header(c.headers, "Content-Type"));
    for (const char* name : {"X-One", "X-Two", "X-Three"}) {
      EXPECT_EQ(sent[0].header(name), find_header(c.headers, name)) << name;
    }
  }
}

// A kept connection that turns out closed when a request is sent on it is replaced by a new one,
// every time: libcurl's count of such retries, which ends a transfer after five, never runs on
// from one request to the next.
TEST(HttpClient, ReplacesAKeptConnectionThatClosesEveryTime) {
  DropsEveryKeptConnection server;
  HttpClient http;
  constexpr int kRequests = 9;
  for (int i = 0; i < kRequests; ++i) {
    auto reply = http.send({.method = HttpMethod::kGet,
                            .url = server.url(),
                            .headers = {},
                            .body = std::nullopt,
                            .limits = test::kRoomyLimits});
    ASSERT_TRUE(reply.has_value()) << "request " << i << ": " << reply.error().message;
    EXPECT_EQ(reply->body, "ok") << "request " << i;
  }
  EXPECT_EQ(server.dropped(), kRequests - 1);
}

// A request sent on a kept connection that closes before any byte of the reply: libcurl sends it
// again on a new connection, unless it may go out only once; it then reaches the server once and
// the exchange fails.
TEST(HttpClient, AnAtMostOnceRequestIsNotSentAgainWhenItsKeptConnectionCloses) {
  struct Case {
    const char* name;
    HttpMethod method;
    bool at_most_once;
    std::size_t arrivals;
    HttpLimits limits = test::kRoomyLimits;
  } cases[] = {
      {"a POST that goes out at most once", HttpMethod::kPost, true, 1},
      {"a PATCH that goes out at most once", HttpMethod::kPatch, true, 1},
      // A stall limit runs the exchanges by curl_easy_perform instead of the handle's own loop.
      {"a POST with a stall limit that goes out at most once", HttpMethod::kPost, true, 1,
       test::kShortUploadLimits},
      {"a POST that may be sent again", HttpMethod::kPost, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DropsEveryKeptConnection server;
    HttpClient http;
    auto first = http.send({.method = HttpMethod::kGet,
                            .url = server.url(),
                            .headers = {},
                            .body = std::nullopt,
                            .limits = c.limits});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    auto reply = http.send({.method = c.method,
                            .url = server.url(),
                            .headers = {},
                            .body = std::string("the send"),
                            .limits = c.limits,
                            .at_most_once = c.at_most_once});
    EXPECT_EQ(server.arrivals_of("the send"), c.arrivals);
    if (c.at_most_once) {
      ASSERT_FALSE(reply.has_value()) << "answered " << reply->status;
      EXPECT_EQ(reply.error().stage, HttpError::Stage::kSend);
      EXPECT_EQ(reply.error().message, kNotSentAgainMessage);
    } else {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(reply->body, "ok");
    }
    // The next exchange takes a connection of its own and goes on as usual.
    auto next = http.send({.method = c.method,
                           .url = server.url(),
                           .headers = {},
                           .body = std::string("the next"),
                           .limits = c.limits,
                           .at_most_once = c.at_most_once});
    if (c.at_most_once) {
      EXPECT_TRUE(next.has_value()) << next.error().message;
      EXPECT_EQ(server.arrivals_of("the next"), 1u);
    }
  }
}

TEST(HttpClient, RefusesOtherSchemes) {
  HttpClient http;
  auto r = http.send({.method = HttpMethod::kGet,
                      .url = "file:///etc/passwd",
                      .headers = {},
                      .body = std::nullopt,
                      .limits = test::kRoomyLimits});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpError::Stage::kSend);
}

}  // namespace
}  // namespace velkor::qqapi
