/*
 * Runs SessionManager against a fake OpenAPI and a fake gateway, with one thread running an
 * io_context and a two-thread blocking pool. ManagerHarness wires a token store, an OpenAPI client
 * and the manager, and its destructor stops every listed session before tearing the runtime down.
 * Tests call stop through co_spawn with use_future, so the test thread blocks until the stop
 * finishes. The cases cover the built config, starting once, stopping once and starting again on
 * strands and on a serial executor, a restart after a fatal close, a bounded stop of a session
 * blocked in its address fetch, the limit text, and hung fetches not delaying another bot.
 */
#include "gateway/manager.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "gateway/payload.h"
#include "qqapi/client.h"
#include "qqapi/http.h"
#include "qqapi/token.h"
#include "testing/eventually.h"
#include "testing/fake_gateway.h"
#include "testing/fake_qq_openapi.h"
#include "testing/log_capture.h"

namespace velkor::gateway {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_conn = velkor::test::FakeGatewayConnection;
using velkor::test::ScriptedReply;

// The bound for every polled condition, generous so that a slow machine does not fail a test.
constexpr auto kWait = 10s;

// A manager whose bot "1020304050" fetches its address from a fake OpenAPI and connects to a fake
// gateway. Members are destroyed bottom-up: the fakes go first, which ends any call still
// waiting on them, then the runtime.
class ManagerHarness {
 public:
  // The program's stop limit unless a test asks for another: a prompt stop must not depend on
  // how busy the machine is. `serial`: the manager is told that its executor (one thread runs
  // the io_context) is serial, as the program's is.
  explicit ManagerHarness(
      std::chrono::milliseconds stop_limit = SessionManager::Options{}.stop_limit,
      bool serial = false)
      : blocking_(2) {
    // One HTTP client shared by the token store and the OpenAPI client, both pointed at the fake.
    auto http = std::make_shared<qqapi::HttpClient>();
    tokens_ = std::make_shared<qqapi::TokenStore>(openapi.token_url(), http);
    client_ = std::make_shared<qqapi::OpenApiClient>(openapi.base_url(), openapi.base_url(), http,
                                                     tokens_);
    client_->register_bot_credentials("1020304050", {"secret", false});
    // The token "tok" is what the /gateway request then carries in its Authorization header, as
    // the first test checks.
    openapi.on_token("tok");
    // The receiver is kept in events_ but never read: the channel stays open, and with capacity
    // 512 it fills only after that many events.
    auto [tx, rx] = core::make_channel<GatewayEvent>(io_.get_executor(), 512);
    events_.emplace(std::move(rx));
    SessionManager::Options options;
    options.stop_limit = stop_limit;
    options.executor_is_serial = serial;
    manager.emplace(io_.get_executor(), std::move(tx), blocking_, options);
    // The work guard keeps the io_context running while idle; run_for caps the thread at 60 s if a
    // test hangs.
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run_for(60s); });
  }
  ~ManagerHarness() {
    // Sessions are stopped while the io thread still runs, since stop waits on a future that only
    // that thread can complete; only then are the manager, the work guard and the runtime torn
    // down.
    for (const auto& [bot, status] : manager->list_sessions()) stop(bot);
    manager.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  void serve_gateway_address() {
    openapi.on("GET", "/gateway", ScriptedReply::json(200, {{"url", gateway.url()}}));
  }

  SessionConfig config(std::vector<std::string> intents = {"group_and_c2c"}) {
    return build_session_config("1020304050", "secret", intents, tokens_, client_);
  }

  core::Result<SessionStop> stop(std::string bot) {
    // Blocks the calling thread on the future, so it must never be called from the io thread.
    return asio::co_spawn(io_, manager->stop_session(bot), asio::use_future).get();
  }

  bool wait_status(SessionStatus::Kind kind) {
    return velkor::test::eventually(
        [&] {
          auto s = manager->session_status("1020304050");
          return s && s->kind == kind;
        },
        kWait);
  }

  // Declared first, so it is destroyed last and still captures ERROR records logged during
  // teardown.
  velkor::test::LogCapture errors_{log::Level::kError};
  std::optional<SessionManager> manager;

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  core::BlockingPool blocking_;
  std::shared_ptr<qqapi::TokenStore> tokens_;
  std::shared_ptr<qqapi::OpenApiClient> client_;
  std::optional<core::Receiver<GatewayEvent>> events_;

 public:
  velkor::test::FakeGateway gateway;
  velkor::test::FakeQqOpenApi openapi;
};

// Sends hello with a long heartbeat interval, waits for the client's identify, and answers READY
// with sequence 1; if nothing arrives within kWait it returns without READY.
awaitable<void> hello_then_ready(testing_conn& c) {
  auto hello = json{{"op", 10}, {"d", {{"heartbeat_interval", 60000}}}}.dump();
  co_await c.send_text(hello);
  if (!co_await c.next_text(kWait)) co_return;
  auto ready = json{{"op", 0}, {"s", 1}, {"t", "READY"}, {"d", {{"session_id", "s"}}}}.dump();
  co_await c.send_text(ready);
}

TEST(SessionConfigBuild, FillsDefaultsAndFetchesTheAddressForTheBot) {
  ManagerHarness h;
  h.serve_gateway_address();
  auto config = h.config({"guilds", "group_and_c2c"});
  EXPECT_EQ(config.bot_id, "1020304050");
  EXPECT_EQ(config.app_secret, "secret");
  EXPECT_EQ(config.backoff, default_backoff());
  using std::chrono::seconds;
  EXPECT_EQ(default_backoff(),
            (std::vector<std::chrono::milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                                    seconds(15), seconds(30)}));
  EXPECT_EQ(config.intents, (1u << 0) | (1u << 25));
  // One unknown name makes the whole mask 0, not just the bit of that name.
  EXPECT_EQ(h.config({"guilds", "no_such_group"}).intents, 0u);

  // Called directly on the test thread: exactly one GET /gateway is sent, and it carries the token
  // fetched above.
  auto url = config.url_fetcher();
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, h.gateway.url());
  auto sent = h.openapi.requests_to("GET", "/gateway");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "QQBot tok");
}

TEST(SessionManager, StartsOnceStopsOnceAndStartsAgain) {
  // On strands of its own, and on the executor itself when that is serial.
  for (const bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "serial executor" : "strands");
    ManagerHarness h(SessionManager::Options{}.stop_limit, serial);
    h.serve_gateway_address();
    h.gateway.on_connection(hello_then_ready);
    EXPECT_FALSE(h.manager->session_status("1020304050"));
    EXPECT_TRUE(h.manager->list_sessions().empty());

    ASSERT_TRUE(h.manager->start_session(h.config()));
    // Refused whatever state the first session has reached by then, as long as it is alive.
    auto twice = h.manager->start_session(h.config());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "机器人 1020304050 已在运行");
    ASSERT_TRUE(h.wait_status(SessionStatus::Kind::kRunning)) << "the first session went on";
    auto listed = h.manager->list_sessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, "1020304050");
    EXPECT_EQ(listed[0].second, SessionStatus::running());

    const auto first = h.stop("1020304050");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, SessionStop::kEnded) << "not ended within the limit";
    EXPECT_FALSE(h.manager->session_status("1020304050"));
    // The first stop erased the entry, so the second finds nothing.
    auto again = h.stop("1020304050");
    ASSERT_FALSE(again) << "a second stop of the same bot succeeded";
    EXPECT_EQ(again.error(), core::Error::not_found("机器人 1020304050 不存在")) << again.error();
    EXPECT_TRUE(h.errors_.records().empty()) << "a prompt stop logs nothing";

    ASSERT_TRUE(h.manager->start_session(h.config()));
    EXPECT_TRUE(h.wait_status(SessionStatus::Kind::kRunning));
    // Two connections: the restarted session opened its own connection to the gateway.
    EXPECT_EQ(h.gateway.connections(), 2);
  }
}

TEST(SessionManager, SessionThatEndedFatallyCanBeStartedAfresh) {
  ManagerHarness h;
  h.serve_gateway_address();
  // The first connection closes with 4004 after READY; the second handler serves the next
  // connection.
  h.gateway.on_connection([](testing_conn& c) -> awaitable<void> {
    co_await hello_then_ready(c);
    std::string reason = "bad token";
    co_await c.close(4004, reason);
  });
  h.gateway.on_connection(hello_then_ready);
  ASSERT_TRUE(h.manager->start_session(h.config()));
  ASSERT_TRUE(h.wait_status(SessionStatus::Kind::kFatal));
  EXPECT_EQ(h.manager->session_status("1020304050")->detail, fatal_close_detail(4004));

  // Accepted because a session in the fatal state is no longer alive.
  ASSERT_TRUE(h.manager->start_session(h.config()));
  ASSERT_TRUE(h.gateway.wait_for_texts(2, kWait));
  auto got = h.gateway.received();
  // Connection 1 is the second one, counting from 0, and its first text is a new identify, not a
  // resume.
  EXPECT_EQ(got[1].connection, 1);
  EXPECT_EQ(got[1].text, build_identify_payload("tok", 1u << 25)) << "a new session identifies";
}

TEST(SessionManager, StopOfABlockedSessionGivesUpAfterTheLimit) {
  // The message names the configured limit.
  const struct {
    std::chrono::milliseconds limit;
    const char* message;
  } cases[] = {{300ms, "会话 300ms 内未退出"}, {1s, "会话 1s 内未退出"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ManagerHarness h(c.limit);
    // The address request never gets an answer, so the session stays blocked in its fetch.
    h.openapi.on("GET", "/gateway", ScriptedReply::hang());
    ASSERT_TRUE(h.manager->start_session(h.config()));
    // Blocked in its address fetch: a session stopped before it began ends at once.
    ASSERT_TRUE(velkor::test::eventually([&] { return h.openapi.count("GET", "/gateway") == 1; }))
        << "the platform saw " << h.openapi.count("GET", "/gateway") << " address requests";

    const auto stopped = h.stop("1020304050");
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, SessionStop::kTimedOut) << "ended within the limit";
    EXPECT_FALSE(h.manager->session_status("1020304050")) << "the entry is gone all the same";
    auto errors = h.errors_.records();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].target, "velkor_gateway::manager");
    EXPECT_EQ(errors[0].message, c.message);
    ASSERT_EQ(errors[0].fields.size(), 1u);
    EXPECT_EQ(errors[0].fields[0].name, "bot");
    // The bot id is masked in the logged field.
    EXPECT_EQ(errors[0].fields[0].value.to_string(), "102***050");

    // Accepted because the entry was erased even though the old task may still be running.
    EXPECT_TRUE(h.manager->start_session(h.config())) << "a start right after is accepted";
  }
}

TEST(SessionManager, StopLimitText) {
  const std::pair<std::chrono::milliseconds, std::string_view> cases[] = {
      {5s, "5s"}, {1s, "1s"}, {300ms, "300ms"}, {1500ms, "1500ms"}};
  for (const auto& [limit, want] : cases) EXPECT_EQ(stop_limit_text(limit), want);
  EXPECT_EQ(stop_limit_text(SessionManager::Options{}.stop_limit), "5s") << "the default";
}

TEST(SessionManager, ABotWhoseAddressFetchHangsDelaysNoOtherBot) {
  // Three bots below hang in their address fetch, more than the pool's two threads.
  ManagerHarness h;  // its blocking pool keeps two threads
  h.serve_gateway_address();
  h.gateway.on_connection(hello_then_ready);
  velkor::test::FakeQqOpenApi hung;  // goes before the harness, which ends the hung fetches
  hung.on("GET", "/gateway", ScriptedReply::hang());
  auto http = std::make_shared<qqapi::HttpClient>();
  // Sends to the hung fake with its own limits and always returns an error, so these bots never
  // connect.
  const auto fetch_hung = [http, url = hung.base_url() + "/gateway"] {
    auto reply = http->send({.method = qqapi::HttpMethod::kGet,
                             .url = url,
                             .headers = {},
                             .body = std::nullopt,
                             .limits = {5s, 20s}});
    return std::expected<std::string, std::string>(
        std::unexpect, reply ? std::string("answered") : reply.error().message);
  };
  for (const char* bot : {"2001", "2002", "2003"}) {
    SessionConfig config = h.config();
    config.bot_id = bot;
    config.url_fetcher = fetch_hung;
    ASSERT_TRUE(h.manager->start_session(std::move(config)));
  }
  // Once at least two fetches are hung, as many as the pool has threads, the default bot must
  // still reach running.
  ASSERT_TRUE(velkor::test::eventually([&] { return hung.count("GET", "/gateway") >= 2; }, kWait));

  ASSERT_TRUE(h.manager->start_session(h.config()));
  EXPECT_TRUE(h.wait_status(SessionStatus::Kind::kRunning));
}

}  // namespace
}  // namespace velkor::gateway
