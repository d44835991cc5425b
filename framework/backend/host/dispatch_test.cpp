#include "host/dispatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/apps.h"
#include "host/loader.h"
#include "testing/host_test_support.h"
#include "testing/memory_cap.h"

namespace velkor::host {
namespace {

using namespace velkor::test;
namespace v2 = ::velkor::app::v2;

constexpr auto kAt = v2::GROUP_AT_MESSAGE_CREATE;
constexpr auto kGroup = v2::GROUP_MESSAGE_CREATE;
constexpr char kBoth[] = R"(["GROUP_AT_MESSAGE_CREATE", "GROUP_MESSAGE_CREATE"])";

// A host with the dispatch thread running.
class DispatchTest : public HostTest {
 protected:
  DispatchTest() {
    auto [tx, rx] = core::make_blocking_channel<AppEventMessage>(kDispatchChannelCapacity);
    events_.emplace(std::move(tx));
    auto started = start_dispatch_thread(std::move(rx), host_, stop_);
    EXPECT_TRUE(started) << started.error();
    if (started) thread_ = std::move(*started);
  }
  ~DispatchTest() override {
    stop_.cancel();
    thread_.join();
  }

  void send(const AppEventMessage& event) {
    ASSERT_EQ(events_->try_send(event), core::SendResult::kSent);
  }

  std::shared_ptr<AppControls> load(std::string_view name, std::string_view variant,
                                    std::string_view subscribe, std::string_view extra = "") {
    const fs::path dir = make_app(name, variant, subscribe, extra);
    auto loaded = load_app(*host_, dir);
    EXPECT_TRUE(loaded) << loaded.error();
    return std::make_shared<AppControls>(library_of(dir, name));
  }

  core::CancellationToken stop_;
  std::optional<core::BlockingSender<AppEventMessage>> events_;
  std::thread thread_;
};

TEST_F(DispatchTest, EventsReachOnlyRunningSubscribedAppsServingTheBot) {
  auto at = load("at", "echo", R"(["GROUP_AT_MESSAGE_CREATE"])");
  auto group = load("group", "echo", R"(["GROUP_MESSAGE_CREATE"])");
  auto both = load("both", "echo", kBoth);
  auto stopped = load("stopped", "echo", kBoth);
  auto failed = load("failed", "echo", kBoth);
  host_->bindings().set("group", {"A", "B"});
  host_->bindings().set("both", {});
  ASSERT_TRUE(unload_app(*host_, "stopped"));
  set_app_status(host_->find_app("failed")->status_cell(), AppStatus::failed("test"));

  send(group_event(kAt, "A", "e1"));     // at, both
  send(group_event(kGroup, "C", "e2"));  // both (group serves A and B only)
  send(group_event(kGroup, "B", "e3"));  // group, both
  auto odd = group_event(kAt, "A", "e4");
  odd.set_type(static_cast<v2::EventType>(99));  // an unknown type is EVENT_TYPE_UNSPECIFIED
  send(odd);
  // Each app sees its events in order: once the last one arrived, the count is final.
  send(group_event(kAt, "A", "end1"));
  send(group_event(kGroup, "A", "end2"));

  auto done = [](const std::shared_ptr<AppControls>& app, int n) {
    return eventually([&] { return app->count(TEST_APP_EVENTS_DONE) >= n; });
  };
  ASSERT_TRUE(done(at, 2));
  ASSERT_TRUE(done(group, 2));
  ASSERT_TRUE(done(both, 5));
  EXPECT_EQ(at->count(TEST_APP_EVENTS_DONE), 2);
  EXPECT_EQ(group->count(TEST_APP_EVENTS_DONE), 2);
  EXPECT_EQ(both->count(TEST_APP_EVENTS_DONE), 5);
  EXPECT_EQ(stopped->count(TEST_APP_EVENTS_STARTED), 0);
  EXPECT_EQ(failed->count(TEST_APP_EVENTS_STARTED), 0);

  // What the app decoded with its own reader, and the answer to its host call.
  EXPECT_EQ(at->text(TEST_APP_LAST_EVENT_ID), "end1");
  EXPECT_EQ(at->count(TEST_APP_LAST_EVENT_TYPE), 2);
  EXPECT_EQ(at->text(TEST_APP_LAST_EVENT_BOT), "A");
  EXPECT_EQ(group->count(TEST_APP_LAST_EVENT_TYPE), 3);
  EXPECT_EQ(at->count(TEST_APP_HOST_CALL_RC), 0);
  EXPECT_EQ(at->count(TEST_APP_HOST_CALL_CODE), 1201);
  EXPECT_EQ(at->text(TEST_APP_HOST_CALL_MESSAGE), "未声明 kv 能力组（manifest.capabilities）");
}

TEST_F(DispatchTest, FullAppQueueDropsWithOneWarning) {
  auto slow = load("slow", "echo", R"(["GROUP_AT_MESSAGE_CREATE"])");
  slow->hold(true);
  send(group_event(kAt, "A", "first"));
  ASSERT_TRUE(eventually([&] { return slow->count(TEST_APP_EVENTS_STARTED) == 1; }));
  // 256 wait in the queue behind the blocked handler; the 258th event is dropped.
  for (int i = 0; i < 257; ++i) send(group_event(kAt, "A", "e" + std::to_string(i)));
  const char* warning = "应用事件队列已满，丢弃该应用的一条事件";
  ASSERT_TRUE(eventually([&] { return !log_->with_message(warning).empty(); }));
  slow->hold(false);
  ASSERT_TRUE(eventually([&] { return slow->count(TEST_APP_EVENTS_DONE) == 257; }));
  const auto warnings = log_->with_message(warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("app"), "slow");
  EXPECT_EQ(slow->text(TEST_APP_LAST_EVENT_ID), "e255");
}

TEST_F(DispatchTest, CrashInTheEventHandlerFailsOnlyThatApp) {
  struct Case {
    std::string name, variant, code;
  };
  const Case cases[] = {{"crashy", "crash_event", "c0000005"}, {"thrower", "throwing", "e06d7363"}};
  auto echo = load("echo", "echo", R"(["GROUP_AT_MESSAGE_CREATE"])");
  for (const auto& c : cases) {
    const fs::path dir = make_app(c.name, c.variant, R"(["GROUP_AT_MESSAGE_CREATE"])");
    ASSERT_TRUE(load_app(*host_, dir));
  }
  send(group_event(kAt, "A", "e1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = host_->find_app(c.name);
    ASSERT_TRUE(eventually([&] { return entry->status().kind == AppStatus::Kind::kFailed; }));
    EXPECT_EQ(entry->status().detail, "事件处理崩溃 code=0x" + c.code);
  }
  ASSERT_TRUE(eventually([&] { return audit_->snapshot().size() >= 5; }));  // 3 loads, 2 crashes
  for (const auto& c : cases) {
    const auto audit = audit_->snapshot();
    EXPECT_TRUE(std::ranges::any_of(audit, [&](const AuditEntry& e) {
      return e.actor == "host" && e.action == "app.crashed" && e.target == c.name &&
             e.detail == "事件派发异常码 0x" + c.code + "，已标记 failed";
    })) << c.name;
  }
  // Each crash is audited before it is logged.
  ASSERT_TRUE(eventually(
      [&] { return log_->with_message("应用事件处理崩溃（已停用派发）").size() >= 2; }));
  const auto errors = log_->with_message("应用事件处理崩溃（已停用派发）");
  ASSERT_EQ(errors.size(), 2u);  // in either order: the two apps crash on their own threads
  for (const auto& e : errors) {
    EXPECT_EQ(e.field("code"),
              std::to_string(e.field("app") == "crashy" ? 0xC0000005u : 0xE06D7363u));
  }

  // The others go on; the failed apps get nothing more.
  send(group_event(kAt, "A", "e2"));
  ASSERT_TRUE(eventually([&] { return echo->count(TEST_APP_EVENTS_DONE) == 2; }));
  AppControls crashy(library_of(root_ / "apps" / "crashy", "crashy"));
  EXPECT_EQ(crashy.count(TEST_APP_EVENTS_STARTED), 1);
}

// Apps that crash, hang and flood the log at once: the healthy app gets every event, the
// stuck app's queue stays bounded, and the log hub keeps its limits.
TEST_F(DispatchTest, FaultyAppsDoNotTakeTheOthersDown) {
  auto healthy = load("healthy", "echo", R"(["GROUP_AT_MESSAGE_CREATE"])");
  auto stuck = load("stuck", "echo", R"(["GROUP_AT_MESSAGE_CREATE"])");
  auto crashy = load("crashy", "crash_event", R"(["GROUP_AT_MESSAGE_CREATE"])");
  // The flood app writes 20 lines of 64 KiB per event: 2,000 lines for its 100 events.
  auto flood = load("flood", "log_flood", R"(["GROUP_MESSAGE_CREATE"])");
  stuck->hold(true);

  constexpr int kEvents = 300;  // more than the stuck app's queue holds
  constexpr int kFloodEvents = 100;
  for (int i = 0; i < kFloodEvents; ++i) send(group_event(kGroup, "A", "f" + std::to_string(i)));
  // One at a time, so that the healthy app's own queue never fills.
  for (int i = 0; i < kEvents; ++i) {
    send(group_event(kAt, "A", "e" + std::to_string(i)));
    ASSERT_TRUE(eventually([&] { return healthy->count(TEST_APP_EVENTS_DONE) == i + 1; }))
        << "event " << i;
    // The stuck app holds the first event in its handler, out of its queue, before the next.
    if (i == 0) {
      ASSERT_TRUE(eventually([&] { return stuck->count(TEST_APP_EVENTS_STARTED) == 1; }));
    }
  }
  EXPECT_EQ(healthy->text(TEST_APP_LAST_EVENT_ID), "e" + std::to_string(kEvents - 1));
  ASSERT_TRUE(eventually([&] { return flood->count(TEST_APP_EVENTS_DONE) == kFloodEvents; },
                         std::chrono::seconds(60)));
  EXPECT_EQ(host_->find_app("crashy")->status().kind, AppStatus::Kind::kFailed);
  EXPECT_EQ(crashy->count(TEST_APP_EVENTS_STARTED), 1);
  EXPECT_EQ(stuck->count(TEST_APP_EVENTS_STARTED), 1);
  EXPECT_EQ(host_->find_app("stuck")->status().kind, AppStatus::Kind::kRunning);
  // One warning per event the stuck app's full queue (256) refused; nobody else lost any. The
  // healthy app may have had the last event before the dispatch thread offered it to the stuck
  // one: wait for the last warning.
  constexpr std::size_t kDropped = kEvents - 1 - 256;
  const auto drop_warnings = [&] {
    return log_->with_message("应用事件队列已满，丢弃该应用的一条事件");
  };
  ASSERT_TRUE(eventually([&] { return drop_warnings().size() >= kDropped; }))
      << "warnings seen: " << drop_warnings().size();
  const auto dropped = drop_warnings();
  ASSERT_EQ(dropped.size(), kDropped);
  for (const auto& warning : dropped) EXPECT_EQ(warning.field("app"), "stuck");

  // The hub holds its newest 2,000 lines, each cut to the line limit.
  const auto lines = hub_->history_snapshot();
  EXPECT_EQ(lines.size(), LogHub::kHistoryLimit);
  for (const auto& line : lines) {
    ASSERT_LE(line.line.size(), kMaxLogMessageBytes + kTruncatedMark.size()) << line.source;
  }

  stuck->hold(false);
  ASSERT_TRUE(eventually([&] { return stuck->count(TEST_APP_EVENTS_DONE) == 257; }));
}

// An app that allocates without bound, in a process whose address space is capped (the bound
// of every in-process app: they share the process's memory). Its allocation fails inside its
// own event handler; the host marks it failed as any app whose handler throws, what it took is
// released, and the other app and the host go on in the same process.
class UnboundedAllocationTest : public HostTest {};

TEST_F(UnboundedAllocationTest, TheAppFailsAloneAndTheOthersGoOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the process on a failed allocation";
#endif
  const fs::path hog_dir = make_app("hog", "alloc_hog", R"(["GROUP_AT_MESSAGE_CREATE"])");
  const fs::path echo_dir = make_app("echo", "echo", R"(["GROUP_AT_MESSAGE_CREATE"])");
  // The dispatch thread and the apps' threads start in the capped child.
  EXPECT_TRUE(velkor::test::runs_within(std::size_t{768} << 20, [&] {
    ::alarm(60);  // a hang ends the child, and so the test
    if (!load_app(*host_, hog_dir) || !load_app(*host_, echo_dir)) return false;
    AppControls echo(library_of(echo_dir, "echo"));
    auto [tx, rx] = core::make_blocking_channel<AppEventMessage>(kDispatchChannelCapacity);
    core::CancellationToken stop;
    auto thread = start_dispatch_thread(std::move(rx), host_, stop);
    if (!thread) return false;
    bool ok = tx.try_send(group_event(kAt, "A", "e0")) == core::SendResult::kSent;
    const auto hog = host_->find_app("hog");
    ok = ok && eventually([&] { return hog->status().kind == AppStatus::Kind::kFailed; },
                          std::chrono::seconds(50));
    ok = ok && hog->status().detail == "事件处理崩溃 code=0xe06d7363";
    for (int i = 1; ok && i <= 20; ++i) {
      ok = tx.try_send(group_event(kAt, "A", "e" + std::to_string(i))) == core::SendResult::kSent &&
           eventually([&] { return echo.count(TEST_APP_EVENTS_DONE) == i + 1; });
    }
    ok = ok && echo.text(TEST_APP_LAST_EVENT_ID) == "e20" &&
         host_->find_app("echo")->status().kind == AppStatus::Kind::kRunning;
    stop.cancel();
    thread->join();
    return ok;
  }));
}

TEST_F(DispatchTest, StopsWithoutDrainingTheChannel) {
  // A second dispatch thread, stopped before it starts, over a channel that already holds
  // events for a running app.
  auto app = load("app", "echo", R"(["GROUP_AT_MESSAGE_CREATE"])");
  auto [tx, rx] = core::make_blocking_channel<AppEventMessage>(8);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(tx.try_send(group_event(kAt, "A", "queued")), core::SendResult::kSent);
  }
  core::CancellationToken stop;
  stop.cancel();
  auto t = start_dispatch_thread(std::move(rx), host_, stop);
  ASSERT_TRUE(t) << t.error();
  t->join();
  // The app sees its events in order: once this one arrived, anything the stopped thread
  // handed on would have arrived before it.
  send(group_event(kAt, "A", "end"));
  ASSERT_TRUE(eventually([&] { return app->text(TEST_APP_LAST_EVENT_ID) == "end"; }));
  EXPECT_EQ(app->count(TEST_APP_EVENTS_STARTED), 1);
}

class RouteEventsTest : public ::testing::Test {
 protected:
  RouteEventsTest() : log_(LogRecorder::install()) {}
  ~RouteEventsTest() override { log_->uninstall(); }

  void start(core::BroadcastReceiver<AppEventMessage> rx,
             core::BlockingSender<AppEventMessage> tx) {
    boost::asio::co_spawn(io_, route_events_to_dispatch(std::move(rx), std::move(tx), stop_),
                          boost::asio::detached);
    runner_ = std::thread([this] { io_.run(); });
  }
  // Returns once the task has ended (the io_context runs out of work).
  void wait_for_end() { runner_.join(); }

  std::shared_ptr<LogRecorder> log_;
  boost::asio::io_context io_;
  core::CancellationToken stop_;
  std::thread runner_;
};

TEST_F(RouteEventsTest, FullChannelDropsWithAWarningAndShutdownEndsTheTask) {
  core::Broadcast<AppEventMessage> bus(16);
  auto [tx, rx] = core::make_blocking_channel<AppEventMessage>(2);
  start(bus.subscribe(), std::move(tx));
  for (const char* id : {"a", "b", "c"}) bus.send(group_event(kAt, "A", id));
  ASSERT_TRUE(
      eventually([&] { return !log_->with_message("事件派发通道已满，丢弃事件").empty(); }));
  stop_.cancel();
  wait_for_end();
  EXPECT_EQ(rx.size(), 2u);
  auto first = rx.recv_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(std::holds_alternative<AppEventMessage>(first));
  EXPECT_EQ(std::get<AppEventMessage>(first).id(), "a");
  EXPECT_EQ(log_->with_message("事件派发通道已满，丢弃事件").size(), 1u);
}

TEST_F(RouteEventsTest, ReportsLagAndEndsWhenTheBroadcastCloses) {
  core::Broadcast<AppEventMessage> bus(2);
  auto [tx, rx] = core::make_blocking_channel<AppEventMessage>(16);
  auto sub = bus.subscribe();
  for (int i = 0; i < 5; ++i) bus.send(group_event(kAt, "A", std::to_string(i)));
  start(std::move(sub), std::move(tx));
  ASSERT_TRUE(eventually([&] { return rx.size() == 2; }));
  bus.close();
  wait_for_end();
  EXPECT_EQ(log_->with_message("事件总线滞后 3 条").size(), 1u);
  EXPECT_EQ(std::get<AppEventMessage>(rx.recv_for(std::chrono::milliseconds(0))).id(), "3");
}

// Events published while the task waits, from several threads at once, all reach the channel;
// each publisher's events keep their order. After the shutdown nothing more is moved, and the
// task has let go of the channel.
TEST_F(RouteEventsTest, MovesWhatIsPublishedLaterInOrderUntilTheShutdown) {
  core::Broadcast<AppEventMessage> bus(1024);
  auto [tx, rx] = core::make_blocking_channel<AppEventMessage>(1024);
  start(bus.subscribe(), std::move(tx));
  constexpr int kPublishers = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&bus, p] {
      for (int i = 0; i < kEach; ++i) {
        bus.send(group_event(kAt, "A", std::to_string(p) + "." + std::to_string(i)));
      }
    });
  }
  for (auto& t : publishers) t.join();
  std::vector<int> next(kPublishers, 0);
  for (int n = 0; n < kPublishers * kEach; ++n) {
    auto got = rx.recv_for(std::chrono::seconds(30));
    ASSERT_TRUE(std::holds_alternative<AppEventMessage>(got)) << n;
    const std::string id = std::get<AppEventMessage>(got).id();
    const int p = std::stoi(id.substr(0, id.find('.')));
    EXPECT_EQ(id, std::to_string(p) + "." + std::to_string(next[p]++));
  }
  EXPECT_TRUE(log_->with_message("事件派发通道已满，丢弃事件").empty());

  stop_.cancel();
  wait_for_end();
  bus.send(group_event(kAt, "A", "late"));
  EXPECT_TRUE(
      std::holds_alternative<core::RecvDisconnected>(rx.recv_for(std::chrono::milliseconds(0))));
}

}  // namespace
}  // namespace velkor::host
