#include "host_calls/host_callbacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_calls/ffi_context.h"
#include "host_calls/ffi_runtime.h"
#include "os/thread_name.h"
#include "proto/codec.h"
#include "store/message_log.h"
#include "testing/ffi_test_support.h"
#include "testing/host_test_support.h"
#include "testing/store_test_support.h"
#include "testing/threads_test_support.h"

namespace velkor::host_calls {
namespace {

using namespace velkor::test;
namespace v2 = ::velkor::app::v2;

// A send of "hi" to the group G1 by bot A.
v2::FfiRequest group_send() {
  v2::FfiRequest request;
  auto* send = request.mutable_send_message();
  send->set_bot_id("A");
  send->mutable_target()->set_group_openid("G1");
  send->set_text("hi");
  return request;
}

class HostCallbacksTest : public ::testing::Test {
 protected:
  HostCallbacksTest() : log_(LogRecorder::install()) {
    auto context = std::make_shared<FfiContext>();
    context->app_name = "demo";
    auto handles = std::make_shared<host::HostHandles>();
    handles->log_hub = hub_;
    context->host = std::move(handles);
    api_ = hand_out_context(std::move(context));
  }
  ~HostCallbacksTest() override { log_->uninstall(); }

  v2::FfiResponse call(const std::vector<std::uint8_t>& request) {
    return call_host(api_, request);
  }

  void log_bytes(std::int32_t level, std::string_view text) {
    api_.log(api_.ctx, level, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }

  std::shared_ptr<LogRecorder> log_;
  std::shared_ptr<host::LogHub> hub_ = std::make_shared<host::LogHub>();
  HostApi api_{};
};

TEST_F(HostCallbacksTest, HostCallAnswersWithATopLevelError) {
  struct Case {
    std::vector<std::uint8_t> request;
    std::string message;
    bool prefix_only;  // the codec's own description of the fault follows
  };
  const Case cases[] = {
      {{}, "空 FfiRequest", false},
      {{0x2a, 0x05, 0x0a}, "FfiRequest 解码失败: failed to decode Protobuf message: ", true},
      {{0x5a, 0x00}, "空 FfiRequest", false},  // only the reserved field 11, which is skipped
  };
  for (const auto& c : cases) {
    const auto response = call(c.request);
    EXPECT_EQ(response.result_case(), v2::FfiResponse::RESULT_NOT_SET);
    EXPECT_EQ(response.error().code(), 1004);
    if (c.prefix_only) {
      EXPECT_TRUE(response.error().message().starts_with(c.message)) << response.error().message();
    } else {
      EXPECT_EQ(response.error().message(), c.message);
    }
    EXPECT_EQ(response.error().source(), 2);
    EXPECT_FALSE(response.error().retryable());
  }
}

TEST_F(HostCallbacksTest, NullContextAndEmptyBuffersAreHarmless) {
  std::uint8_t* out = reinterpret_cast<std::uint8_t*>(0x1);
  std::size_t out_len = 7;
  EXPECT_EQ(ffi_host_call(nullptr, nullptr, 0, &out, &out_len), -1);
  EXPECT_EQ(out, reinterpret_cast<std::uint8_t*>(0x1));
  EXPECT_EQ(out_len, 7u);
  // Nowhere to write the answer: refused like a null ctx instead of faulting in the host.
  EXPECT_EQ(api_.host_call(api_.ctx, nullptr, 0, nullptr, &out_len), -1);
  EXPECT_EQ(api_.host_call(api_.ctx, nullptr, 0, &out, nullptr), -1);
  EXPECT_EQ(out, reinterpret_cast<std::uint8_t*>(0x1));
  EXPECT_EQ(out_len, 7u);
  ffi_host_free(nullptr, nullptr, 0);
  ffi_host_free(nullptr, nullptr, 5);
  ffi_host_log(nullptr, 1, reinterpret_cast<const std::uint8_t*>("x"), 1);
  api_.log(api_.ctx, 1, nullptr, 5);  // an empty line
  EXPECT_EQ(hub_->history_snapshot().back().line, "");
}

TEST_F(HostCallbacksTest, LogLevelsAndTexts) {
  struct Case {
    std::int32_t level;
    std::string text;
    std::string level_name;
    std::string kept;
  };
  const std::string long_text(70000, 'a');
  const std::string exact(8192, 'b');
  const Case cases[] = {
      {0, "debug", "DEBUG", "debug"},
      {1, "info", "INFO", "info"},
      {2, "warn", "WARN", "warn"},
      {3, "error", "ERROR", "error"},
      {7, "seven", "INFO", "seven"},
      {-1, "minus", "INFO", "minus"},
      {1, "bad \xff\xfe end", "INFO", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
      {1, long_text, "INFO", std::string(8192, 'a') + "…[truncated]"},
      {1, exact, "INFO", exact},
  };
  for (const auto& c : cases) {
    log_bytes(c.level, c.text);
    const host::LogLine line = hub_->history_snapshot().back();
    EXPECT_EQ(line.source, "demo");
    EXPECT_EQ(line.level, c.level_name) << c.level;
    EXPECT_EQ(line.line, c.kept) << c.level;
    EXPECT_GT(line.ts, 0);
  }
  // The framework log sees the same lines under the target "app" with the app's name.
  const auto records = log_->with_message("warn");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "app");
  EXPECT_EQ(records[0].level, log::Level::kWarn);
  EXPECT_EQ(records[0].field("app"), "demo");
}

TEST_F(HostCallbacksTest, RequestsRunOnTheRequestRuntime) {
  // A kind that needs no host handle answers inside its own response member.
  v2::FfiRequest list;
  list.mutable_tool_list();
  const auto response = call(*proto::encode(list));
  EXPECT_EQ(response.result_case(), v2::FfiResponse::kToolList);
  EXPECT_FALSE(response.has_error());
  EXPECT_EQ(response.tool_list().error().code(), 1301);
}

// Holds its first layout answer ("late") until the test releases it and answers every later
// one at once ("prompt"); counts the answers it has given.
class HeldRelay final : public host::AiRelay {
 public:
  boost::asio::awaitable<host::AiResult> start_ai_layout(std::string, std::string) override {
    auto executor = co_await boost::asio::this_coro::executor;
    bool first = false;
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(mu_);
      first = !first_taken_;
      first_taken_ = true;
      if (first && !released_) gate = gate_ = std::make_shared<Gate>(executor, 1);
    }
    if (gate) co_await gate->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    ++answered_;
    co_return std::string(first ? "late" : "prompt");
  }
  boost::asio::awaitable<host::AiResult> start_ai_chat(std::vector<host::AiChatTurn>,
                                                       std::uint32_t) override {
    co_return std::unexpected(std::string("unused"));
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    if (gate_) gate_->try_send(boost::system::error_code{});
  }
  // The first answer is held now.
  bool holding() {
    std::lock_guard lock(mu_);
    return gate_ != nullptr && !released_;
  }
  int answered() const { return answered_; }

 private:
  using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::mutex mu_;
  bool first_taken_ = false;
  bool released_ = false;
  std::shared_ptr<Gate> gate_;
  std::atomic<int> answered_ = 0;
};

class HostCallTimeoutTest : public FfiTest {};

TEST(HostCallTimeoutText, NamesTheConfiguredLimit) {
  const std::pair<std::chrono::milliseconds, std::string_view> cases[] = {
      {kHostCallTimeout, "宿主调用超时（60s）"},
      {std::chrono::milliseconds(1000), "宿主调用超时（1s）"},
      {std::chrono::milliseconds(300), "宿主调用超时（300ms）"},
      {std::chrono::milliseconds(1500), "宿主调用超时（1500ms）"},
  };
  for (const auto& [limit, want] : cases) {
    EXPECT_EQ(host_call_timeout_text(limit), want) << limit.count();
  }
}

TEST_F(HostCallTimeoutTest, SlowAnswersTimeOutAndAreDropped) {
  // The held call waits it out; every later call must be answered within it, on a loaded
  // machine too.
  auto host = make_host(std::chrono::seconds(2));
  auto relay = std::make_shared<HeldRelay>();
  host->set_ai_relay(relay);
  const HostApi api = context_for("app", {}, host);
  v2::FfiRequest request;
  request.mutable_ai_layout()->set_content("x");

  const auto timed_out = call(api, request);  // held past the limit
  EXPECT_EQ(timed_out.result_case(), v2::FfiResponse::RESULT_NOT_SET);
  EXPECT_EQ(timed_out.error().code(), 1003);
  EXPECT_EQ(timed_out.error().message(), "宿主调用超时（2s）");  // the configured limit
  EXPECT_TRUE(timed_out.error().retryable());
  EXPECT_EQ(timed_out.error().source(), 2);

  // The late answer of the first call never turns up as the answer of a later one: neither
  // while it is held nor once it has been given.
  EXPECT_EQ(call(api, request).ai_layout().data(), "prompt");
  relay->release();
  ASSERT_TRUE(eventually([&] { return relay->answered() == 2; }));
  EXPECT_EQ(call(api, request).ai_layout().data(), "prompt");
}

// The limit is given to the host (the program's is kHostCallTimeout, 60 s): an answer that
// comes later is given up on once the whole limit has passed, and dropped when it comes.
TEST_F(HostCallTimeoutTest, AnAnswerLaterThanTheLimitTimesOutOnceTheLimitHasPassed) {
  constexpr std::chrono::seconds kLimit{1};
  auto host = make_host(kLimit);
  auto relay = std::make_shared<TestRelay>();
  host->set_ai_relay(relay);
  relay->reply_with(std::string("late"), std::chrono::seconds(4));
  const HostApi api = context_for("app", {}, host);
  v2::FfiRequest request;
  request.mutable_ai_chat()->add_messages()->set_role("user");
  request.mutable_ai_chat()->mutable_messages(0)->set_content("x");
  const auto started = std::chrono::steady_clock::now();
  const auto response = call(api, request);
  EXPECT_GE(std::chrono::steady_clock::now() - started, kLimit);
  EXPECT_EQ(response.result_case(), v2::FfiResponse::RESULT_NOT_SET) << response.DebugString();
  EXPECT_EQ(response.error().code(), 1003);
  EXPECT_EQ(response.error().message(), "宿主调用超时（1s）");
  EXPECT_TRUE(response.error().retryable());
  // The relay still answers, into nothing, before the test lets it go.
  ASSERT_TRUE(eventually([&] { return relay->answered() == 1; }));
}

// Sends are answered on the calling thread only when the platform client's own time limits
// fit within the host-call limit; under a shorter limit the limit still holds.
TEST_F(HostCallTimeoutTest, ASendSlowerThanAShortLimitTimesOutAndTheFullLimitWaitsForIt) {
  velkor::test::ScriptedReply slow =
      velkor::test::ScriptedReply::json(200, {{"id", "R1"}, {"timestamp", 1}});
  slow.delay = std::chrono::milliseconds(800);
  fake_.on("POST", "/v2/groups/G1/messages", slow);
  const v2::FfiRequest request = group_send();

  auto short_host = make_host(std::chrono::milliseconds(300));
  const auto timed_out = call(context_for("app", {"send"}, short_host), request);
  EXPECT_EQ(timed_out.error().code(), 1003);
  EXPECT_EQ(timed_out.error().message(), "宿主调用超时（300ms）");

  const auto answered = call(context_for("app", {"send"}), request);
  EXPECT_EQ(answered.result_case(), v2::FfiResponse::kSendMessage);
  EXPECT_EQ(answered.send_message().result().message_id(), "R1") << answered.DebugString();

  // The send given up on by the short limit still runs to its end on the request runtime: it
  // reached the platform, so its row is written as well. Until then it reads the fixture's
  // clock, which must not go before it does.
  store::RecentEventsFilter outbound;
  outbound.direction = "out";
  ASSERT_TRUE(eventually([&] {
    auto rows = store::query_recent_events(*store_, outbound);
    return rows && rows->size() == 2;
  }));
  EXPECT_EQ(fake_.count("POST", "/v2/groups/G1/messages"), 2u);
}

// The app requests' runtime belongs to whoever built it (FfiTest's fixture here): once it is
// shut down its threads are gone, and a request that would run on it is refused at once.
class RequestRuntimeShutdownTest : public FfiTest {
 protected:
  FfiRuntime& runtime() { return *requests_runtime_.get(); }
};

boost::asio::awaitable<void> name_blocking_thread(FfiRuntime& runtime,
                                                  std::promise<std::string>* name) {
  name->set_value(co_await runtime.run_blocking([] { return os::current_thread_name(); }));
}

TEST_F(RequestRuntimeShutdownTest, ItsThreadsEndAndLaterRequestsAreRefused) {
  // A blocking call, so that the pool has a thread beside the two workers.
  std::promise<std::string> blocking_thread;
  ASSERT_TRUE(runtime().start(name_blocking_thread(runtime(), &blocking_thread), {}));
  EXPECT_EQ(blocking_thread.get_future().get(), kFfiThreadName);
  EXPECT_GE(velkor::test::threads_named(kFfiThreadName), 3);

  runtime().shutdown();
  int left = -1;
  EXPECT_TRUE(eventually([&] { return (left = velkor::test::threads_named(kFfiThreadName)) == 0; }))
      << left << " \"velkor-ffi\" threads are left";
  EXPECT_FALSE(runtime().start(name_blocking_thread(runtime(), &blocking_thread), {}));

  // Those that run on the runtime and those answered on the calling thread alike: an app may
  // go on calling from its own threads, and nothing it asks for may reach the platform or the
  // store any more.
  struct Case {
    const char* kind;
    v2::FfiRequest request;
  };
  std::vector<Case> cases(5);
  cases[0] = {"ai_layout", {}};
  cases[0].request.mutable_ai_layout()->set_content("x");
  cases[1] = {"tool_call", {}};
  cases[1].request.mutable_tool_call()->set_name("t");
  cases[2] = {"kv_set", {}};
  cases[2].request.mutable_kv_set()->set_key("k");
  cases[2].request.mutable_kv_set()->set_value("v");
  cases[3] = {"kv_get", {}};
  cases[3].request.mutable_kv_get()->set_key("k");
  cases[4] = {"send_message", group_send()};
  const HostApi api = context_for("app", {"kv", "send"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto response = call(api, c.request);
    EXPECT_EQ(response.result_case(), v2::FfiResponse::RESULT_NOT_SET) << response.DebugString();
    EXPECT_EQ(response.error().code(), 1003);
    EXPECT_EQ(response.error().message(), kFfiRuntimeClosedText);
    EXPECT_TRUE(response.error().retryable());
  }
  EXPECT_EQ(fake_.count("POST", "/v2/groups/G1/messages"), 0u);
  EXPECT_EQ(velkor::test::query_column(*store_, "SELECT COUNT(*) FROM app_kv"), "0");
}

// A send answered on the app's own thread, under way when the runtime shuts down: the shutdown
// returns once it has ended, its row written, so that a store closed next holds the row of every
// message that reached the platform.
TEST_F(RequestRuntimeShutdownTest, ShutdownWaitsForASendUnderWayOnTheAppsThread) {
  auto reply = velkor::test::ScriptedReply::json(200, {{"id", "R1"}, {"timestamp", 1}});
  reply.delay = std::chrono::milliseconds(1000);
  fake_.on("POST", "/v2/groups/G1/messages", reply);
  const v2::FfiRequest request = group_send();
  const HostApi api = context_for("app", {"send"});
  v2::FfiResponse answered;
  std::thread app_thread([&] { answered = call(api, request); });
  ASSERT_TRUE(eventually([&] { return fake_.count("POST", "/v2/groups/G1/messages") == 1; }));

  runtime().shutdown();
  store::RecentEventsFilter outbound;
  outbound.direction = "out";
  const auto rows = store::query_recent_events(*store_, outbound);
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_EQ(rows->size(), 1u) << "the send's row was not written before the shutdown returned";
  app_thread.join();
  EXPECT_EQ(answered.send_message().result().message_id(), "R1") << answered.DebugString();
}

// A row the store refuses after the message reached the platform is not dropped without a
// word: the first is logged at once with the count, those that follow within the period only
// counted, for the next line.
class RefusedRowsTest : public FfiTest {
 protected:
  FfiRuntime& runtime() { return *requests_runtime_.get(); }
};

TEST_F(RefusedRowsTest, RowsTheStoreRefusesAreCountedAndLogged) {
  const v2::FfiRequest request = group_send();
  const HostApi api = context_for("app", {"send"});
  store_->close();
  constexpr int kSends = 3;
  for (int n = 0; n < kSends; ++n) {
    const auto answered = call(api, request);
    EXPECT_EQ(answered.result_case(), v2::FfiResponse::kSendMessage) << answered.DebugString();
  }
  EXPECT_EQ(fake_.count("POST", "/v2/groups/G1/messages"), static_cast<std::size_t>(kSends));
  const auto lines = log_->with_message("出站消息未能写入消息日志");
  ASSERT_EQ(lines.size(), 1u) << "one line per period, not one per row";
  EXPECT_EQ(lines[0].level, log::Level::kWarn);
  EXPECT_EQ(lines[0].field("app"), "app");
  EXPECT_EQ(lines[0].field("rows"), "1");
  EXPECT_EQ(lines[0].field("error"), "存储错误: 数据库已关闭");
}

// Rows the row journal cannot take (no room to grow, as on a full disk) the store says itself,
// once a period: the send adds no line of its own for them, but counts them among the refused.
TEST_F(RefusedRowsTest, RowsTheJournalCannotTakeAreSaidByTheStoreAlone) {
  const v2::FfiRequest request = group_send();
  const HostApi api = context_for("app", {"send"});
  constexpr int kSends = 3;
  {
    NoFileMayGrow full;
    ASSERT_TRUE(full.active());
    for (int n = 0; n < kSends; ++n) {
      const auto answered = call(api, request);
      EXPECT_EQ(answered.result_case(), v2::FfiResponse::kSendMessage) << answered.DebugString();
    }
  }
  const auto by_store = log_->with_message("消息日志记录写入失败，消息未记入日志");
  ASSERT_EQ(by_store.size(), 1u) << "the store says the failed rows once a period";
  EXPECT_EQ(by_store[0].level, log::Level::kError);
  EXPECT_EQ(by_store[0].field("error"), "存储错误: 消息日志写入失败: File too large");
  EXPECT_EQ(log_->with_message("出站消息未能写入消息日志").size(), 0u)
      << "a row the store has logged was logged again by the send";

  store_->close();
  const auto answered = call(api, request);
  EXPECT_EQ(answered.result_case(), v2::FfiResponse::kSendMessage) << answered.DebugString();
  const auto lines = log_->with_message("出站消息未能写入消息日志");
  ASSERT_EQ(lines.size(), 1u) << "a closed store says nothing itself";
  EXPECT_EQ(lines[0].field("rows"), "1");
  EXPECT_EQ(lines[0].field("total"), std::to_string(kSends + 1));
  EXPECT_EQ(lines[0].field("error"), "存储错误: 数据库已关闭");
}

// Rows refused while the database takes no writes, between rows that go in: the lines that
// count them (the first, when a row goes in again, when the requests' runtime shuts down) add
// up to the outbound rows missing from the table.
TEST_F(RefusedRowsTest, TheCountsLoggedAddUpToTheRowsMissing) {
  // Held for content audit: the row goes in through the database itself, not the journal.
  fake_.on("POST", "/v2/groups/G1/messages",
           ScriptedReply::json(200, {{"code", 304023},
                                     {"message", "审核中"},
                                     {"data", {{"message_audit", {{"audit_id", "AU1"}}}}}}));
  const v2::FfiRequest request = group_send();
  const HostApi api = context_for("app", {"send"});
  const auto writable = [&](bool yes) {
    ASSERT_TRUE(store_->with_connection([&](store::Connection& db) {
      return db.exec(yes ? "PRAGMA query_only = 0" : "PRAGMA query_only = 1");
    }));
  };
  struct Step {
    bool writable;
    int sends;
  } steps[] = {{false, 3}, {true, 1}, {false, 2}};
  int sent = 0;
  for (const auto& step : steps) {
    writable(step.writable);
    for (int n = 0; n < step.sends; ++n, ++sent) {
      const auto answered = call(api, request);
      EXPECT_TRUE(answered.send_message().result().audit_pending()) << answered.DebugString();
    }
    clock_.advance(1);
  }
  runtime().shutdown();
  writable(true);

  std::uint64_t counted = 0;
  std::string seen;
  for (const char* text :
       {"出站消息未能写入消息日志", "出站消息恢复写入消息日志，此前另有出站消息未能写入",
        "请求处理已关闭，此前另有出站消息未能写入消息日志"}) {
    for (const auto& record : log_->with_message(text)) {
      seen += record.message + " rows=" + record.field("rows") + "\n";
      counted += std::stoull(record.field("rows"));
    }
  }
  const int in_table =
      std::stoi(query_column(*store_, "SELECT COUNT(*) FROM message_log WHERE direction = 'out'"));
  EXPECT_EQ(in_table, 1);
  EXPECT_EQ(counted, static_cast<std::uint64_t>(sent - in_table)) << seen;
}

TEST_F(RequestRuntimeShutdownTest, ARequestInFlightIsAnsweredBeforeTheWorkersEnd) {
  auto relay = std::make_shared<HeldRelay>();
  host_->set_ai_relay(relay);
  const HostApi api = context_for("app", {});
  v2::FfiRequest request;
  request.mutable_ai_layout()->set_content("x");
  v2::FfiResponse held;
  std::thread caller([&] { held = call(api, request); });
  ASSERT_TRUE(eventually([&] { return relay->holding(); }));

  std::thread stopper([&] { runtime().shutdown(); });
  // Until the runtime refuses new requests, later ones are answered at once ("prompt").
  v2::FfiResponse last;
  EXPECT_TRUE(eventually([&] {
    last = call(api, request);
    return last.error().message() == kFfiRuntimeClosedText;
  })) << last.DebugString();
  relay->release();
  stopper.join();
  caller.join();
  EXPECT_EQ(held.ai_layout().data(), "late") << held.DebugString();
  EXPECT_EQ(velkor::test::threads_named(kFfiThreadName), 0);
}

}  // namespace
}  // namespace velkor::host_calls
