#include "gateway/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "core/async/task.h"
#include "core/log.h"
#include "core/log_setup.h"
#include "gateway/payload.h"
#include "qqapi/http.h"
#include "qqapi/token.h"
#include "testing/eventually.h"
#include "testing/fake_gateway.h"
#include "testing/fake_qq_openapi.h"
#include "testing/held_lines.h"
#include "testing/log_capture.h"
#include "testing/scoped.h"

namespace velkor::gateway {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;
using std::chrono::milliseconds;
using namespace std::chrono_literals;
using testing_conn = velkor::test::FakeGatewayConnection;

constexpr auto kWait = 10s;  // generous: only reached when something is broken

std::string hello(int interval_ms) {
  return json{{"op", 10}, {"d", {{"heartbeat_interval", interval_ms}}}}.dump();
}
std::string dispatch(std::int64_t s, std::string_view t, const json& d) {
  return json{{"op", 0}, {"s", s}, {"t", t}, {"d", d}}.dump();
}

using velkor::test::eventually;
using velkor::test::field_of;

// What a gateway event is, for failure messages.
std::string describe(const GatewayEvent& event) {
  struct Describe {
    std::string operator()(const ReadyEvent& e) const { return "READY " + e.d.dump(); }
    std::string operator()(const DispatchEvent& e) const {
      return "dispatch " + e.t + " id=" + e.id + " " + e.d.dump();
    }
    std::string operator()(const ReconnectingEvent&) const { return "the reconnect notice"; }
  };
  return "bot " + event.bot_id + ": " + std::visit(Describe{}, event.payload);
}

// A session against the fake gateway, run on its own thread and strand.
class SessionHarness {
  // First, so that it outlives every channel bound to it.
  asio::io_context io_;

 public:
  explicit SessionHarness(std::vector<milliseconds> backoff = {50ms, 50ms, 50ms}) : blocking_(2) {
    openapi_.on_token("tok");
    tokens_ = std::make_shared<qqapi::TokenStore>(openapi_.token_url(),
                                                  std::make_shared<qqapi::HttpClient>());
    config_.bot_id = "1020304050";
    config_.app_secret = "secret";
    config_.backoff = std::move(backoff);
    config_.token_store = tokens_;
    config_.intents = 1u << 30;
    url_ = gateway.url();
    config_.url_fetcher = [this]() -> std::expected<std::string, std::string> {
      std::lock_guard lock(url_mu_);
      if (url_.empty()) return std::unexpected("no address");
      return url_;
    };
  }
  ~SessionHarness() {
    shutdown.cancel();
    if (thread_.joinable()) thread_.join();
  }

  void set_url(std::string url) {
    std::lock_guard lock(url_mu_);
    url_ = std::move(url);
  }

  void start() {
    auto [status_tx, status_rx] = core::make_watch(SessionStatus::starting());
    status.emplace(std::move(status_rx));
    auto [event_tx, event_rx] = core::make_channel<GatewayEvent>(io_.get_executor(), 512);
    events.emplace(std::move(event_rx));
    SessionContext ctx{config_, std::move(status_tx), std::move(event_tx), &blocking_, {}, limits};
    auto strand = asio::make_strand(io_);
    result_ =
        asio::co_spawn(strand, run_gateway_session(std::move(ctx), shutdown), asio::use_future);
    thread_ = std::thread([this] { io_.run_for(60s); });
  }

  // The final status, once the session ended by itself or after shutdown.
  std::optional<SessionStatus> wait_end(std::chrono::seconds limit = kWait) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return result_.get();
  }

  // The next gateway event, waiting for it (at most kWait) on a helper thread. A receive that
  // runs out of time is cancelled and ends before the helper's io_context goes: left parked in
  // the channel, the session's next send would complete it on a destroyed io_context.
  std::optional<GatewayEvent> next_event() {
    auto got = std::async(std::launch::async, [this] {
      asio::io_context local;
      std::optional<GatewayEvent> out;
      asio::co_spawn(
          local,
          [&]() -> awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer limit(local, kWait);
            auto first = co_await (events->recv() || limit.async_wait(asio::use_awaitable));
            if (first.index() == 0) out = std::get<0>(first).value_or(std::nullopt);
          },
          asio::detached);
      local.run();
      return out;
    });
    return got.get();
  }

  bool wait_status(SessionStatus::Kind kind) {
    return eventually([&] { return status->get().kind == kind; }, kWait);
  }

  velkor::test::FakeGateway gateway;
  velkor::test::FakeQqOpenApi openapi_;
  velkor::test::LogCapture logs;
  core::CancellationToken shutdown;
  SessionLimits limits;
  std::optional<core::WatchObserver<SessionStatus>> status;
  std::optional<core::Receiver<GatewayEvent>> events;

 private:
  core::BlockingPool blocking_;
  std::shared_ptr<qqapi::TokenStore> tokens_;
  SessionConfig config_;
  std::mutex url_mu_;
  std::string url_;
  std::future<SessionStatus> result_;
  std::thread thread_;
};

TEST(GatewaySession, IdentifiesBeatsAndDeliversEvents) {
  SessionHarness h;
  h.gateway.on_connection([](testing_conn& c) -> awaitable<void> {
    // Four seconds: the timer's beat and the answer to op 1 lie two seconds apart either way,
    // room enough for a loaded machine.
    auto hello_text = hello(4000);
    co_await c.send_text(hello_text);
    auto identify = co_await c.next_text(kWait);
    if (!identify) co_return;
    auto ready = dispatch(1, "READY", {{"session_id", "sess-9"}, {"user", {{"id", "u"}}}});
    co_await c.send_text(ready);
    auto with_id = json{{"op", 0},
                        {"s", 2},
                        {"t", "GROUP_AT_MESSAGE_CREATE"},
                        {"id", "ev-2"},
                        {"d", {{"id", "msg-2"}}}}
                       .dump();
    co_await c.send_text(with_id);
    auto id_in_d = dispatch(3, "C2C_MESSAGE_CREATE", {{"id", "msg-3"}});
    co_await c.send_text(id_in_d);
    auto no_id = dispatch(4, "GUILD_CREATE", {{"name", "g"}});
    co_await c.send_text(no_id);
    auto no_type = json{{"op", 0}, {"s", 5}, {"d", {}}}.dump();
    co_await c.send_text(no_type);
    auto junk = std::string("not json");
    co_await c.send_text(junk);
    // The first timer heartbeat: acknowledge it, then ask for one at once.
    auto beat = co_await c.next_text(kWait);
    if (!beat) co_return;
    auto ack = json{{"op", 11}}.dump();
    co_await c.send_text(ack);
    auto ask = json{{"op", 1}}.dump();
    co_await c.send_text(ask);
    co_await c.next_text(kWait);
  });
  h.start();

  auto ready = h.next_event();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->bot_id, "1020304050");
  ASSERT_TRUE(std::holds_alternative<ReadyEvent>(ready->payload));
  EXPECT_EQ(std::get<ReadyEvent>(ready->payload).d["session_id"], "sess-9");
  EXPECT_TRUE(h.wait_status(SessionStatus::Kind::kRunning));

  struct Want {
    const char* t;
    const char* id;
  } wants[] = {
      {"GROUP_AT_MESSAGE_CREATE", "ev-2"}, {"C2C_MESSAGE_CREATE", "msg-3"}, {"GUILD_CREATE", ""}};
  for (const auto& w : wants) {
    auto ev = h.next_event();
    ASSERT_TRUE(ev);
    ASSERT_TRUE(std::holds_alternative<DispatchEvent>(ev->payload)) << w.t;
    EXPECT_EQ(std::get<DispatchEvent>(ev->payload).t, w.t);
    EXPECT_EQ(std::get<DispatchEvent>(ev->payload).id, w.id);
  }

  ASSERT_TRUE(h.gateway.wait_for_texts(3, kWait));
  auto got = h.gateway.received();
  EXPECT_EQ(got[0].text, build_identify_payload("tok", 1u << 30));
  // The dispatch without "t" was dropped but its sequence number still counts.
  EXPECT_EQ(got[1].text, R"({"d":5,"op":1})");
  const auto ms = [](auto d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
  EXPECT_GE(got[1].at - got[0].at, 2s) << "the first heartbeat leaves one period later, not after "
                                       << ms(got[1].at - got[0].at) << " ms";
  EXPECT_EQ(got[2].text, R"({"d":5,"op":1})") << "op 1 is answered at once";
  EXPECT_LT(got[2].at - got[1].at, 2s)
      << "answered after " << ms(got[2].at - got[1].at) << " ms, as the timer would";

  auto established = h.logs.starting_with("网关会话已建立");
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(field_of(established[0], "bot"), "102***050");
  EXPECT_EQ(field_of(established[0], "session"), "sess-9");

  h.shutdown.cancel();
  auto end = h.wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, SessionStatus::stopped());
  EXPECT_EQ(h.status->get(), SessionStatus::stopped());
}

// Frames the platform sends back to back can reach the client in one segment, a frame larger
// than the reader's kept room among them: each is delivered once, in order, and the sequence
// number the heartbeat answers with is the last one read.
TEST(GatewaySession, FramesArrivingTogetherAreEachDeliveredOnceInOrder) {
  const std::string big(100 * 1024, 'x');
  SessionHarness h;
  h.gateway.on_connection([&big](testing_conn& c) -> awaitable<void> {
    auto hello_text = hello(60000);
    co_await c.send_text(hello_text);
    if (!co_await c.next_text(kWait)) co_return;
    std::vector<std::string> frames = {
        dispatch(1, "READY", {{"session_id", "s1"}}),
        dispatch(2, "C2C_MESSAGE_CREATE", {{"id", "m2"}}),
        dispatch(3, "C2C_MESSAGE_CREATE", {{"id", "m3"}, {"content", big}}),
        json{{"op", 11}}.dump(),
        dispatch(4, "C2C_MESSAGE_CREATE", {{"id", "m4"}}),
        json{{"op", 1}}.dump()};
    co_await c.send_texts(std::move(frames));
    co_await c.next_text(kWait);
  });
  h.start();

  auto ready = h.next_event();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(std::holds_alternative<ReadyEvent>(ready->payload)) << describe(*ready);
  struct Want {
    const char* id;
    std::size_t content_bytes;
  };
  for (const Want& want : {Want{"m2", 0}, Want{"m3", big.size()}, Want{"m4", 0}}) {
    auto event = h.next_event();
    ASSERT_TRUE(event) << "nothing came for " << want.id;
    const auto* d = std::get_if<DispatchEvent>(&event->payload);
    ASSERT_TRUE(d != nullptr && d->id == want.id)
        << "wanted " << want.id << ", got " << describe(*event).substr(0, 200);
    const std::size_t content =
        d->d.contains("content") ? d->d["content"].get_ref<const std::string&>().size() : 0;
    EXPECT_EQ(content, want.content_bytes) << want.id;
  }
  ASSERT_TRUE(h.gateway.wait_for_texts(2, kWait));
  EXPECT_EQ(h.gateway.received()[1].text, R"({"d":4,"op":1})");
}

// Connection 0 reaches READY (session "s1") and sees sequence 2, then ends as `end` says;
// connection 1 answers the Hello and records what the client sends.
awaitable<void> ready_then(testing_conn& c, std::function<awaitable<void>(testing_conn&)> end) {
  auto hello_text = hello(60000);
  co_await c.send_text(hello_text);
  if (!co_await c.next_text(kWait)) co_return;
  auto ready = dispatch(1, "READY", {{"session_id", "s1"}});
  co_await c.send_text(ready);
  auto event = dispatch(2, "AT_MESSAGE_CREATE", {{"id", "m"}});
  co_await c.send_text(event);
  co_await end(c);
}

awaitable<void> answer_hello(testing_conn& c) {
  auto hello_text = hello(60000);
  co_await c.send_text(hello_text);
  co_await c.next_text(kWait);
}

std::function<awaitable<void>(testing_conn&)> send_frame(std::string text) {
  return [text](testing_conn& c) -> awaitable<void> {
    auto copy = text;
    co_await c.send_text(copy);
  };
}

std::function<awaitable<void>(testing_conn&)> close_with(std::uint16_t code) {
  return [code](testing_conn& c) -> awaitable<void> {
    std::string reason = code ? "bye" : "";
    co_await c.close(code, reason);
  };
}

// On the fake's thread: waits until a writer is stuck in `console`, at most kWait; false when
// none ever was.
awaitable<bool> until_stuck(std::shared_ptr<velkor::test::HeldLines> console) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (console->waiting() == 0) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(2ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Once the console's writer is stuck, the platform asks for each heartbeat (op 1) and
// acknowledges it, then sends an event: the session's timer (a minute) never beats here, so no
// acknowledgement can come too late on a loaded machine.
awaitable<void> beats_once_the_console_is_stuck(testing_conn& c,
                                                std::shared_ptr<velkor::test::HeldLines> console) {
  auto hello_text = hello(60000);
  co_await c.send_text(hello_text);
  if (!co_await c.next_text(kWait)) co_return;
  auto ready = dispatch(1, "READY", {{"session_id", "sess-1"}});
  co_await c.send_text(ready);
  if (!co_await until_stuck(console)) co_return;
  for (int beat = 0; beat < 3; ++beat) {
    auto ask = json{{"op", 1}}.dump();
    co_await c.send_text(ask);
    if (!co_await c.next_text(kWait)) co_return;
    auto ack = json{{"op", 11}}.dump();
    co_await c.send_text(ack);
    auto event = dispatch(2 + beat, "C2C_MESSAGE_CREATE", {{"id", "m" + std::to_string(beat)}});
    co_await c.send_text(event);
  }
  co_await c.next_text(kWait);
}

// The program's output going to a pipe nobody reads: the session logs as it is established
// and keeps beating and delivering all the same.
TEST(GatewaySession, AConsoleNobodyReadsHoldsUpNoSession) {
  velkor::test::TempDir dir;
  auto console = std::make_shared<velkor::test::HeldLines>();
  auto built = log::build_logger({.filter = "info", .format = "text", .file = dir.path() / "v.log"},
                                 {}, {.console = console, .console_colour = false});
  SessionHarness h;
  // After the harness, so that the console is released before the session's thread is joined.
  velkor::test::ReleaseAtScopeEnd release(*console);
  // Installed after the harness's own capture, so that this one takes the session's records.
  velkor::test::ScopedLogger installed(built.logger);
  h.gateway.on_connection(
      [console](testing_conn& c) { return beats_once_the_console_is_stuck(c, console); });
  h.start();

  ASSERT_TRUE(h.wait_status(SessionStatus::Kind::kRunning));
  auto ready = h.next_event();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(std::holds_alternative<ReadyEvent>(ready->payload)) << describe(*ready);
  const auto sent = [&] {
    std::string texts;
    for (const auto& r : h.gateway.received()) texts += "\n  " + r.text;
    return texts;
  };
  for (int beat = 0; beat < 3; ++beat) {
    auto event = h.next_event();
    ASSERT_TRUE(event) << "no event after beat " << beat << "; the session sent:" << sent();
    ASSERT_TRUE(std::holds_alternative<DispatchEvent>(event->payload))
        << "after beat " << beat << " came " << describe(*event) << "; the session sent:" << sent();
    EXPECT_EQ(std::get<DispatchEvent>(event->payload).id, "m" + std::to_string(beat));
  }
  EXPECT_TRUE(h.gateway.wait_for_texts(4, kWait)) << "identify and three heartbeats";
  EXPECT_TRUE(console->lines().empty());
  EXPECT_EQ(console->waiting(), 1) << "the console's own writer waits for the reader";

  h.shutdown.cancel();
  ASSERT_TRUE(h.wait_end());
  console->release();
  built.guards.clear();
  bool established = false;
  for (const auto& line : console->lines()) {
    established = established || line.find("网关会话已建立 bot=102***050") != std::string::npos;
  }
  EXPECT_TRUE(established) << "the console got the session's lines once read";
}

TEST(GatewaySession, NextAttemptResumesOrIdentifiesByHowTheLastEnded) {
  const std::string resume = build_resume_payload("tok", "s1", 2);
  const std::string identify = build_identify_payload("tok", 1u << 30);
  struct Case {
    const char* name;
    std::function<awaitable<void>(testing_conn&)> end;
    std::string next_first_frame;
  } cases[] = {
      {"close 4009", close_with(4009), resume},
      {"close without code", close_with(0), resume},
      {"close 4006", close_with(4006), identify},
      {"close 4007", close_with(4007), identify},
      {"close 4900", close_with(4900), identify},
      {"close 4913", close_with(4913), identify},
      {"op 7", send_frame(R"({"op":7})"), resume},
      {"op 9 resumable", send_frame(R"({"op":9,"d":true})"), resume},
      {"op 9 not resumable", send_frame(R"({"op":9,"d":false})"), identify},
      {"op 9 without d", send_frame(R"({"op":9})"), identify},
      {"op 9 with text d", send_frame(R"({"op":9,"d":"true"})"), identify},
      {"connection dropped",
       [](testing_conn& c) -> awaitable<void> {
         c.drop();
         co_return;
       },
       resume},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    auto end = c.end;
    h.gateway.on_connection([end](testing_conn& conn) { return ready_then(conn, end); });
    h.gateway.on_connection(answer_hello);
    h.start();
    ASSERT_TRUE(h.gateway.wait_for_texts(2, kWait));
    auto got = h.gateway.received();
    EXPECT_EQ(got[0].connection, 0);
    EXPECT_EQ(got[1].connection, 1);
    EXPECT_EQ(got[1].text, c.next_first_frame);

    // READY, the dispatch, then the reconnect notice, in that order.
    auto first = h.next_event();
    auto second = h.next_event();
    auto third = h.next_event();
    ASSERT_TRUE(first && second && third);
    EXPECT_TRUE(std::holds_alternative<ReadyEvent>(first->payload));
    EXPECT_TRUE(std::holds_alternative<DispatchEvent>(second->payload));
    EXPECT_TRUE(std::holds_alternative<ReconnectingEvent>(third->payload));
  }
}

TEST(GatewaySession, CloseFrameIsLoggedWithCodeAndReason) {
  SessionHarness h;
  h.gateway.on_connection([](testing_conn& c) { return ready_then(c, close_with(0)); });
  h.gateway.on_connection([](testing_conn& c) { return ready_then(c, close_with(4009)); });
  h.gateway.on_connection(answer_hello);
  h.start();
  ASSERT_TRUE(h.gateway.wait_for_connections(3, kWait));
  ASSERT_TRUE(h.gateway.wait_for_texts(3, kWait));
  auto closes = h.logs.starting_with("网关发送关闭帧");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(field_of(closes[0], "code"), "0");
  EXPECT_EQ(field_of(closes[0], "reason"), "");
  EXPECT_EQ(field_of(closes[1], "code"), "4009");
  EXPECT_EQ(field_of(closes[1], "reason"), "bye");
  EXPECT_EQ(field_of(closes[1], "bot"), "102***050");
}

TEST(GatewaySession, FatalCloseEndsTheSessionWithoutRetry) {
  for (std::uint16_t code : {4004, 4010, 4014, 4914, 4915}) {
    SCOPED_TRACE(code);
    SessionHarness h;
    h.gateway.on_connection([code](testing_conn& c) { return ready_then(c, close_with(code)); });
    h.start();
    auto end = h.wait_end();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, SessionStatus::fatal(fatal_close_detail(code)));
    EXPECT_EQ(h.status->get(), *end);
    EXPECT_EQ(h.gateway.connections(), 1);
    EXPECT_TRUE(h.logs.starting_with("网关重连中").empty());
    EXPECT_TRUE(h.logs.starting_with("网关发送关闭帧").empty());
  }
}

// A platform may drop the connection right after its close frame instead of waiting for the
// client's answer: the code it sent still decides how the session goes on.
TEST(GatewaySession, CloseFrameCountsWhenThePlatformDropsRightAfterIt) {
  auto close_and_drop = [](std::uint16_t code) {
    return [code](testing_conn& c) -> awaitable<void> {
      std::string reason = "bye";
      co_await c.close_and_drop(code, reason);
    };
  };
  for (std::uint16_t code : {4004, 4914}) {
    SCOPED_TRACE(code);
    SessionHarness h;
    h.gateway.on_connection(
        [close_and_drop, code](testing_conn& c) { return ready_then(c, close_and_drop(code)); });
    h.gateway.on_connection(answer_hello);
    h.start();
    auto end = h.wait_end();
    ASSERT_TRUE(end) << "the session went on; connections: " << h.gateway.connections()
                     << ", status: " << h.status->get().word();
    EXPECT_EQ(*end, SessionStatus::fatal(fatal_close_detail(code)));
    EXPECT_EQ(h.gateway.connections(), 1);
  }
  const std::string resume = build_resume_payload("tok", "s1", 2);
  const std::string identify = build_identify_payload("tok", 1u << 30);
  for (auto [code, next_first_frame] : {std::pair<std::uint16_t, std::string>{4009, resume},
                                        std::pair<std::uint16_t, std::string>{4006, identify}}) {
    SCOPED_TRACE(code);
    SessionHarness h;
    h.gateway.on_connection(
        [close_and_drop, code](testing_conn& c) { return ready_then(c, close_and_drop(code)); });
    h.gateway.on_connection(answer_hello);
    h.start();
    ASSERT_TRUE(h.gateway.wait_for_texts(2, kWait));
    EXPECT_EQ(h.gateway.received()[1].text, next_first_frame);
    auto closes = h.logs.starting_with("网关发送关闭帧");
    ASSERT_EQ(closes.size(), 1u) << "what was logged instead: "
                                 << h.logs.starting_with("网关连接").size() << " other lines";
    EXPECT_EQ(field_of(closes[0], "code"), std::to_string(code));
    EXPECT_EQ(field_of(closes[0], "reason"), "bye");
  }
}

TEST(GatewaySession, AnythingButHelloFirstMakesTheAttemptReconnect) {
  struct Case {
    const char* name;
    std::function<awaitable<void>(testing_conn&)> first;
  } cases[] = {
      // Without the limit this session would stay "starting" for ever.
      {"no Hello at all", [](testing_conn&) -> awaitable<void> { co_return; }},
      {"a dispatch first", send_frame(dispatch(1, "READY", {{"session_id", "x"}}))},
      {"a fatal close before Hello", close_with(4004)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    h.limits.hello_timeout = 3s;  // the Hello of the next connection comes well within it
    auto first = c.first;
    h.gateway.on_connection([first](testing_conn& conn) { return first(conn); });
    h.gateway.on_connection(answer_hello);
    h.start();
    ASSERT_TRUE(h.gateway.wait_for_texts(1, kWait));
    auto got = h.gateway.received();
    EXPECT_EQ(got[0].connection, 1);
    EXPECT_EQ(got[0].text, build_identify_payload("tok", 1u << 30));
    EXPECT_FALSE(h.wait_end(0s)) << "the session goes on";
  }
}

TEST(GatewaySession, UnacknowledgedHeartbeatEndsTheConnection) {
  SessionHarness h;
  h.gateway.on_connection([](testing_conn& c) -> awaitable<void> {
    // Two seconds: the READY is in well before the first beat, which carries its sequence
    // number, also when a loaded machine is slow to send or read it.
    auto hello_text = hello(2000);
    co_await c.send_text(hello_text);
    co_await c.next_text(kWait);
    auto ready = dispatch(7, "READY", {{"session_id", "z"}});
    co_await c.send_text(ready);
  });
  h.gateway.on_connection(answer_hello);
  h.start();
  ASSERT_TRUE(h.gateway.wait_for_connections(2, kWait));
  ASSERT_TRUE(h.gateway.wait_for_texts(3, kWait));
  auto got = h.gateway.received();
  EXPECT_EQ(got[1].text, R"({"d":7,"op":1})");
  EXPECT_EQ(got[2].connection, 1);
  EXPECT_EQ(got[2].text, build_resume_payload("tok", "z", 7));
  EXPECT_EQ(h.logs.starting_with("心跳未获 ACK，判定僵尸连接").size(), 1u);
}

TEST(GatewaySession, PeriodOfZeroIsRaisedToTheFloor) {
  SessionHarness h;  // the floor: 1 s
  std::atomic<std::chrono::steady_clock::time_point> hello_sent{};
  h.gateway.on_connection([&hello_sent](testing_conn& c) -> awaitable<void> {
    auto hello_text = hello(0);
    hello_sent = std::chrono::steady_clock::now();
    co_await c.send_text(hello_text);
    co_await c.next_text(kWait);
    while (co_await c.next_text(kWait)) {
      auto ack = json{{"op", 11}}.dump();
      co_await c.send_text(ack);
    }
  });
  h.start();
  // The identify, then a beat: a 0 ms period would send it at once. The beat's period starts
  // after the hello was sent, and its arrival is seen no earlier than it left, so however late
  // any of it runs on a loaded machine the beat arrives a whole floor after the hello left.
  ASSERT_TRUE(h.gateway.wait_for_texts(2, kWait));
  const auto got = h.gateway.received();
  EXPECT_EQ(got[1].text, build_heartbeat_payload({}));
  EXPECT_GE(got[1].at - hello_sent.load(), 1s)
      << std::chrono::duration_cast<milliseconds>(got[1].at - hello_sent.load()).count() << " ms";
  EXPECT_EQ(got[0].connection, 0);
  EXPECT_EQ(got[1].connection, 0) << "the session reconnected before its first beat";
  EXPECT_FALSE(h.wait_end(0s));
}

TEST(GatewaySession, WaitsGrowAlongTheBackoffAndShutdownCutsThemShort) {
  SessionHarness h({10ms, 20ms});
  h.set_url("");  // every address fetch fails
  h.start();
  ASSERT_TRUE(eventually([&] { return h.logs.starting_with("网关重连中").size() >= 3; }, kWait));
  auto waits = h.logs.starting_with("网关重连中");
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(field_of(waits[0], "wait_ms"), "10");
  EXPECT_EQ(field_of(waits[1], "wait_ms"), "20");
  EXPECT_EQ(field_of(waits[2], "wait_ms"), "30000") << "past the list's end the wait is 30 s";
  EXPECT_EQ(field_of(waits[2], "bot"), "102***050");
  auto failures = h.logs.starting_with("获取网关地址失败: ");
  ASSERT_GE(failures.size(), 3u);
  EXPECT_EQ(failures[0].message, "获取网关地址失败: no address");
  EXPECT_TRUE(h.wait_status(SessionStatus::Kind::kReconnecting));

  h.shutdown.cancel();  // during the 30 s wait
  auto end = h.wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, SessionStatus::stopped());
  EXPECT_EQ(h.gateway.connections(), 0);
}

// A loopback port that takes connections and closes each at once, for a bounded time.
class ClosingListener {
 public:
  ClosingListener()
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run_for(30s); });
  }
  ~ClosingListener() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      socket.close();
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

TEST(GatewaySession, AFailedConnectIsLoggedWithItsReason) {
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  ClosingListener closing;
  struct Case {
    std::string name;
    std::function<std::string(SessionHarness&)> url;
    std::string reason;  // the start of the text after "网关连接失败: "
  };
  const std::vector<Case> cases = {
      {"a refused port",
       [&](SessionHarness&) { return "ws://127.0.0.1:" + std::to_string(closed_port) + "/"; },
       "connect: Connection refused"},
      {"a server that takes the connection and closes it",
       [&](SessionHarness&) { return "ws://127.0.0.1:" + std::to_string(closing.port()) + "/"; },
       "handshake: "},
      {"a server that speaks no TLS",
       [](SessionHarness& h) {
         return "wss://" + h.gateway.url().substr(std::string("ws://").size());
       },
       "tls: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h({50ms});
    const std::string url = c.url(h);
    h.set_url(url);
    h.start();
    ASSERT_TRUE(eventually([&] { return h.logs.starting_with("网关重连中").size() >= 1; }, kWait));
    const auto failures = h.logs.starting_with("网关连接失败: ");
    ASSERT_FALSE(failures.empty())
        << h.logs.starting_with("").size() << " lines, none of the failure";
    EXPECT_EQ(failures[0].level, log::Level::kWarn);
    EXPECT_TRUE(failures[0].message.starts_with("网关连接失败: " + c.reason))
        << failures[0].message;
    EXPECT_EQ(field_of(failures[0], "url"), url);
    EXPECT_EQ(field_of(failures[0], "bot"), "102***050");
  }
}

TEST(GatewaySession, ReachingReadyStartsTheBackoffAgain) {
  SessionHarness h({30ms, 60ms, 90ms});
  auto drop = [](testing_conn& c) -> awaitable<void> {
    c.drop();
    co_return;
  };
  h.gateway.on_connection([drop](testing_conn& c) { return ready_then(c, drop); });
  h.gateway.on_connection([](testing_conn& c) -> awaitable<void> {
    co_await answer_hello(c);
    c.drop();  // fails before READY
  });
  h.gateway.on_connection([drop](testing_conn& c) { return ready_then(c, drop); });
  h.gateway.on_connection(answer_hello);
  h.start();
  ASSERT_TRUE(h.gateway.wait_for_connections(4, kWait));
  auto waits = h.logs.starting_with("网关重连中");
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(field_of(waits[0], "wait_ms"), "30");
  EXPECT_EQ(field_of(waits[1], "wait_ms"), "60");
  EXPECT_EQ(field_of(waits[2], "wait_ms"), "30");
}

TEST(GatewaySession, ShutdownBeforeTheFirstAttemptConnectsNothing) {
  SessionHarness h;
  h.shutdown.cancel();
  h.start();
  auto end = h.wait_end();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, SessionStatus::stopped());
  EXPECT_EQ(h.gateway.connections(), 0);
}

// --- Faults across resumes, end to end --------------------------------------------------------

// The platform behind the fake gateway: one stream of events numbered 1, 2, ... (d.n), sessions
// that number what they send with sequence numbers of their own, and a Resume that replays what
// the session sent after the sequence number the client names. Each connection plays one fault
// after its new events. Runs on the fake's single thread.
class ScriptedPlatform {
 public:
  enum class Fault {
    kDropMidFrame,      // the next event's frame is cut half-way and the TCP connection dropped
    kZombie,            // heartbeats are never acknowledged
    kInvalidResumable,  // op 9 with d true
    kRefuseResume,      // a Resume is answered with op 9 d false (no new events)
    kClose4009,         // the session may be resumed
    kClose4900,         // the session is void
    kReconnectOp7,      // op 7
    kDropAfterHello,    // the connection dies before the handshake (no new events)
    kServe,             // acknowledges heartbeats until the client leaves
    kOversized,         // the second new event and one more are over the read limit; close 4009
  };
  static constexpr int kNewEvents = 4;

  static int events_sent_by(Fault fault) {
    switch (fault) {
      case Fault::kRefuseResume:
      case Fault::kDropAfterHello:
        return 0;
      case Fault::kDropMidFrame:
      case Fault::kOversized:
        return kNewEvents + 1;
      default:
        return kNewEvents;
    }
  }

  awaitable<void> serve(testing_conn& c, Fault fault) {
    // The zombie is found at its second beat: its READY and events come well before that, also
    // on a loaded machine (otherwise the next attempt identifies instead of resuming).
    auto hello_text = hello(fault == Fault::kZombie ? 1000 : 60000);
    co_await c.send_text(hello_text);
    if (fault == Fault::kDropAfterHello) {
      c.drop();
      co_return;
    }
    auto first = co_await c.next_text(kWait);
    if (!first) co_return;
    const auto frame = json::parse(*first);
    Session* session = nullptr;
    if (frame["op"] == kOpResume) {
      const std::string id = frame["d"]["session_id"];
      const std::int64_t seq = frame["d"]["seq"];
      resumes.push_back({id, seq});
      if (fault == Fault::kRefuseResume || !sessions_.contains(id)) {
        auto refusal = json{{"op", kOpInvalidSession}, {"d", false}}.dump();
        co_await c.send_text(refusal);
        co_return;
      }
      session = &sessions_[id];
      for (auto i = static_cast<std::size_t>(seq); i < session->sent.size(); ++i) {
        auto again = event_frame(i + 1, session->sent[i]);
        co_await c.send_text(again);
      }
      session->sent.push_back(0);
      auto resumed = dispatch(static_cast<std::int64_t>(session->sent.size()), "RESUMED", "");
      co_await c.send_text(resumed);
    } else {
      const std::string id = "s" + std::to_string(sessions_.size() + 1);
      session = &sessions_[id];
      session->sent.push_back(0);
      auto ready = dispatch(1, "READY", {{"session_id", id}});
      co_await c.send_text(ready);
    }

    for (int i = 0; i < kNewEvents; ++i) {
      if (fault == Fault::kOversized && i == 1) oversized_.insert(next_event_);
      session->sent.push_back(next_event_++);
      auto text = event_frame(session->sent.size(), session->sent.back());
      co_await c.send_text(text);
    }

    switch (fault) {
      case Fault::kDropMidFrame: {
        session->sent.push_back(next_event_++);
        auto text = event_frame(session->sent.size(), session->sent.back());
        co_await c.send_partial_and_drop(text, text.size() / 2);
        break;
      }
      case Fault::kZombie:
        while (co_await c.next_text(kWait)) {
        }
        break;
      case Fault::kInvalidResumable: {
        auto text = json{{"op", kOpInvalidSession}, {"d", true}}.dump();
        co_await c.send_text(text);
        break;
      }
      case Fault::kClose4009: {
        std::string reason = "resume";
        co_await c.close(4009, reason);
        break;
      }
      case Fault::kClose4900: {
        std::string reason = "void";
        co_await c.close(4900, reason);
        break;
      }
      case Fault::kReconnectOp7: {
        auto text = json{{"op", kOpReconnect}}.dump();
        co_await c.send_text(text);
        break;
      }
      case Fault::kOversized: {
        oversized_.insert(next_event_);
        session->sent.push_back(next_event_++);
        auto text = event_frame(session->sent.size(), session->sent.back());
        co_await c.send_text(text);
        std::string reason = "resume";
        co_await c.close(4009, reason);
        break;
      }
      case Fault::kServe:
        while (co_await c.next_text(kWait)) {
          auto ack = json{{"op", kOpHeartbeatAck}}.dump();
          co_await c.send_text(ack);
        }
        break;
      case Fault::kRefuseResume:
      case Fault::kDropAfterHello:
        break;
    }
  }

  struct Resume {
    std::string session_id;
    std::int64_t seq = 0;
  };
  std::vector<Resume> resumes;              // every Resume the client sent, in order
  std::vector<std::size_t> oversized_sent;  // the length of each frame over the read limit sent

 private:
  struct Session {
    std::vector<int> sent;  // by sequence number - 1: the event number, 0 for READY and RESUMED
  };

  // An event over the read limit carries 2 MiB of text besides.
  std::string event_frame(std::size_t seq, int n) {
    json d = {{"n", n}, {"id", "m" + std::to_string(n)}};
    if (oversized_.contains(n)) d["pad"] = std::string(2 * kMaxFrameBytes, 'p');
    auto text = json{{"op", 0},
                     {"s", seq},
                     {"t", "C2C_MESSAGE_CREATE"},
                     {"id", "C2C_MESSAGE_CREATE:" + std::to_string(n)},
                     {"d", std::move(d)}}
                    .dump();
    if (oversized_.contains(n)) oversized_sent.push_back(text.size());
    return text;
  }

  std::map<std::string, Session> sessions_;
  std::set<int> oversized_;  // the events whose frames are over the read limit
  int next_event_ = 1;
};

TEST(GatewaySessionFaults, NoEventIsLostOrDeliveredTwiceAcrossResumes) {
  using Fault = ScriptedPlatform::Fault;
  const std::vector<Fault> faults = {
      Fault::kDropMidFrame,   Fault::kZombie,         Fault::kInvalidResumable,
      Fault::kClose4009,      Fault::kRefuseResume,   Fault::kClose4900,
      Fault::kReconnectOp7,   Fault::kDropAfterHello, Fault::kDropAfterHello,
      Fault::kDropAfterHello, Fault::kDropAfterHello, Fault::kDropAfterHello,
      Fault::kClose4009,      Fault::kServe};
  int total = 0;
  for (Fault fault : faults) total += ScriptedPlatform::events_sent_by(fault);

  SessionHarness h(std::vector<milliseconds>(faults.size(), 10ms));
  ScriptedPlatform platform;
  for (Fault fault : faults) {
    h.gateway.on_connection(
        [&platform, fault](testing_conn& c) { return platform.serve(c, fault); });
  }
  h.start();

  std::vector<int> delivered;
  while (delivered.size() < static_cast<std::size_t>(total)) {
    auto event = h.next_event();
    ASSERT_TRUE(event) << "after " << delivered.size() << " of " << total << " events";
    if (const auto* d = std::get_if<DispatchEvent>(&event->payload)) {
      delivered.push_back(d->d["n"].get<int>());
      EXPECT_EQ(d->id, "C2C_MESSAGE_CREATE:" + std::to_string(delivered.back()));
    }
  }
  std::vector<int> want(static_cast<std::size_t>(total));
  std::iota(want.begin(), want.end(), 1);
  EXPECT_EQ(delivered, want);
  EXPECT_EQ(h.gateway.connections(), static_cast<int>(faults.size()));

  // Session "s1" is resumed after the cut frame (sequence 5: READY and four events), after the
  // zombie, after op 9 with d true and after close 4009, then refused; "s2" is void after 4900;
  // "s3" is resumed after op 7 and through the storm.
  ASSERT_GE(platform.resumes.size(), 5u);
  EXPECT_EQ(platform.resumes[0].session_id, "s1");
  EXPECT_EQ(platform.resumes[0].seq, 5);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(platform.resumes[i].session_id, "s1") << i;
  for (std::size_t i = 4; i < platform.resumes.size(); ++i) {
    EXPECT_EQ(platform.resumes[i].session_id, "s3") << i;
  }
  // Nothing arrives after the last event.
  h.shutdown.cancel();
  ASSERT_TRUE(h.wait_end());
}

// The platform re-sends on a Resume, before RESUMED, what the session missed: an event over the
// read limit comes again on the Resume after it. Each time it is read past with a warning that
// gives its length, and the events after it are delivered on the same connection; the Resume
// starts from the last event read, since nothing of the skipped one is known.
TEST(GatewaySessionFaults, AnEventOverTheReadLimitIsSkippedEachTimeItComes) {
  using Fault = ScriptedPlatform::Fault;
  SessionHarness h;  // waits of 50 ms, then of 30 s: a session that loops stalls here
  ScriptedPlatform platform;
  h.gateway.on_connection(
      [&platform](testing_conn& c) { return platform.serve(c, Fault::kOversized); });
  h.gateway.on_connection(
      [&platform](testing_conn& c) { return platform.serve(c, Fault::kServe); });
  h.start();

  // Events 2 and 5 are over the limit; 5 comes again on the Resume, before events 6 to 9.
  const std::vector<int> want = {1, 3, 4, 6, 7, 8, 9};
  std::vector<int> delivered;
  while (delivered.size() < want.size()) {
    auto event = h.next_event();
    ASSERT_TRUE(event) << "events delivered: " << ::testing::PrintToString(delivered) << " after "
                       << h.gateway.connections() << " connections and "
                       << h.logs.starting_with("网关重连中").size() << " reconnect waits";
    if (const auto* d = std::get_if<DispatchEvent>(&event->payload)) {
      delivered.push_back(d->d["n"].get<int>());
    }
  }
  EXPECT_EQ(delivered, want);
  EXPECT_EQ(h.gateway.connections(), 2) << "only the platform's close 4009 reconnects";
  ASSERT_EQ(platform.resumes.size(), 1u);
  EXPECT_EQ(platform.resumes[0].session_id, "s1");
  EXPECT_EQ(platform.resumes[0].seq, 5) << "READY and events 1, 3 and 4 were read";

  const auto skips = h.logs.starting_with("网关消息超过读取上限");
  ASSERT_EQ(skips.size(), 3u);
  ASSERT_EQ(platform.oversized_sent.size(), 3u);
  for (std::size_t i = 0; i < skips.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(skips[i].level, log::Level::kWarn);
    EXPECT_EQ(skips[i].message, "网关消息超过读取上限（1048576 字节），已跳过");
    EXPECT_EQ(field_of(skips[i], "size"), std::to_string(platform.oversized_sent[i]));
    EXPECT_EQ(field_of(skips[i], "bot"), "102***050");
  }
  EXPECT_TRUE(h.logs.starting_with("网关连接在超限消息中途结束").empty());
}

// A connection that ends inside a message over the read limit, which a Resume would have the
// platform send again: one over the skip cap, one that never ends (its heartbeat goes
// unanswered), one cut by a dropped connection. The next attempt identifies anew, and the log
// says events may have been missed.
TEST(GatewaySession, AConnectionThatEndsInsideAnOversizedMessageIdentifiesAnew) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::function<awaitable<void>(testing_conn&)> end;
    std::string why;  // the line that says how the connection ended
  } cases[] = {
      {"a message over the skip cap",
       [](testing_conn& c) -> awaitable<void> {
         co_await c.send_frame_head(kMaxSkippedFrameBytes + 1, 16);
         while (co_await c.next_text(kWait)) {
         }
       },
       "网关连接错误: 网关消息超过跳过上限（67108864 字节）"},
      {"a message over the read limit that never ends",
       [](testing_conn& c) -> awaitable<void> {
         co_await c.send_frame_head(2 * kMiB, kMiB * 3 / 2);
         while (co_await c.next_text(kWait)) {
         }
       },
       "心跳未获 ACK，判定僵尸连接"},
      {"a connection dropped inside a message over the read limit",
       [](testing_conn& c) -> awaitable<void> {
         co_await c.send_partial_and_drop(std::string(2 * kMiB, 'x'), kMiB * 3 / 2);
       },
       "网关连接被服务端关闭（流结束）"},
  };
  const std::string identify = build_identify_payload("tok", 1u << 30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHarness h;
    auto end = c.end;
    h.gateway.on_connection([end](testing_conn& conn) -> awaitable<void> {
      // A beat every two seconds: the READY is read long before the second beat finds the
      // first unanswered, also on a loaded machine.
      auto hello_text = hello(2000);
      co_await conn.send_text(hello_text);
      if (!co_await conn.next_text(kWait)) co_return;
      auto ready = dispatch(1, "READY", {{"session_id", "s1"}});
      co_await conn.send_text(ready);
      auto event = dispatch(2, "AT_MESSAGE_CREATE", {{"id", "m"}});
      co_await conn.send_text(event);
      co_await end(conn);
    });
    h.gateway.on_connection(answer_hello);
    h.start();

    const auto second_connection = [&] {
      std::vector<std::string> texts;
      for (const auto& r : h.gateway.received()) {
        if (r.connection == 1) texts.push_back(r.text);
      }
      return texts;
    };
    ASSERT_TRUE(eventually([&] { return !second_connection().empty(); }, kWait))
        << h.gateway.connections() << " connections";
    EXPECT_EQ(second_connection().front(), identify);
    EXPECT_EQ(h.logs.with_message(c.why).size(), 1u)
        << h.logs.starting_with("").size() << " lines, none of the end";
    const auto anew = h.logs.with_message(
        "网关连接在超限消息中途结束，将重新鉴权而不恢复会话，其间的事件可能丢失",
        log::Level::kWarn);
    ASSERT_EQ(anew.size(), 1u);
    EXPECT_EQ(field_of(anew[0], "session"), "s1");
    EXPECT_EQ(field_of(anew[0], "bot"), "102***050");
  }
}

}  // namespace
}  // namespace velkor::gateway
