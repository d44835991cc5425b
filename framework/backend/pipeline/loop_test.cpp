/*
 * Tests run_pipeline_loop on a private io_context, with a real temporary store, a fake platform, a
 * credential table and a broadcast to watch. start makes a channel with room for 512 items and
 * spawns the loop with a handler that records whether it ended and whether it threw. It then runs
 * the io_context on one or two threads. TearDown cancels the shutdown and waits for the loop to
 * end before releasing the work guard and sender, stopping the io_context and joining the threads.
 */
#include "pipeline/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/event_fields.h"
#include "pipeline/reply_credentials.h"
#include "pipeline/side_tasks.h"
#include "proto/app.pb.h"
#include "store/store.h"
#include "testing/pipeline_test_support.h"

namespace velkor::pipeline {
namespace {

namespace v2 = ::velkor::app::v2;
using namespace velkor::test;

gateway::GatewayEvent dispatch(std::string t, std::string id, std::string data) {
  return {kPipelineBot, gateway::DispatchEvent{std::move(t), std::move(id), Json::parse(data)}};
}

// The loop on an io_context of its own, run by two threads like the framework's runtime (or by
// one, like its event thread).
class LoopTest : public ::testing::Test {
 protected:
  // Two threads by default, so the loop's race against the shutdown is tested under real
  // concurrency.
  void start(int thread_count = 2) {
    auto [tx, rx] = core::make_channel<gateway::GatewayEvent>(io.get_executor(), 512);
    sender.emplace(std::move(tx));
    boost::asio::co_spawn(io, run_pipeline_loop(pipeline, std::move(rx), shutdown, blocking),
                          [this](std::exception_ptr e) {
                            // The loop is documented never to throw, so any exception fails
                            // TearDown.
                            failed = e != nullptr;
                            ended = true;
                          });
    for (int i = 0; i < thread_count; ++i) threads.emplace_back([this] { io.run(); });
  }

  void TearDown() override {
    shutdown.cancel();
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_FALSE(failed.load());
    // The work guard keeps io.run from returning while the loop is idle. It is dropped only after
    // the loop has ended.
    work.reset();
    sender.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  std::vector<std::string> published_ids(std::size_t count) {
    std::vector<std::string> ids;
    while (ids.size() < count) {
      // Ends at the first receive that is not an AppEvent, so missing events give a shorter
      // vector.
      auto got = receiver.recv_for(std::chrono::seconds(20));
      auto* event = std::get_if<v2::AppEvent>(&got);
      if (event == nullptr) break;
      ids.push_back(event->id());
    }
    return ids;
  }

  LogCapture logs{log::Level::kDebug};
  core::ManualClock clock{1'700'000'000'000};
  PipelinePlatform platform;
  TempStore db{clock};
  core::Broadcast<v2::AppEvent> events{kAppEventCapacity};
  core::BroadcastReceiver<v2::AppEvent> receiver = events.subscribe();
  std::shared_ptr<ReplyCredentialTable> credentials = std::make_shared<ReplyCredentialTable>();
  std::shared_ptr<Pipeline> pipeline = std::make_shared<Pipeline>(
      PipelineDeps{db.store, platform.client, credentials, events, &clock},
      std::make_shared<SideTasks>());
  core::CancellationToken shutdown;
  core::BlockingPool blocking{2};

  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      io.get_executor()};
  std::optional<core::Sender<gateway::GatewayEvent>> sender;
  std::vector<std::thread> threads;
  std::atomic<bool> ended{false};
  std::atomic<bool> failed{false};
};

TEST_F(LoopTest, SweepsAtOnceThenHandlesItemsInArrivalOrderUntilShutdown) {
  // The credential expires at the current time. The manual clock never moves, so only the sweep
  // made at start can remove it.
  credentials->put(kPipelineBot, "stale", {.expires_at = clock.now_ms(), .next_seq = 1, .uses = 5});
  start();
  EXPECT_TRUE(eventually([&] { return credentials->size() == 0; }));

  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back("E" + std::to_string(i));
    ASSERT_TRUE(sender->try_send(dispatch("FRIEND_ADD", sent.back(), R"({"openid":"U"})")));
  }
  // The reconnecting item and the repeated E0 publish nothing, so the published ids equal the sent
  // ones plus "last".
  ASSERT_TRUE(sender->try_send({kPipelineBot, gateway::ReconnectingEvent{}}));
  ASSERT_TRUE(sender->try_send(dispatch("FRIEND_ADD", "E0", "{}")));  // a repeat
  ASSERT_TRUE(sender->try_send(dispatch("FRIEND_DEL", "last", "{}")));
  sent.push_back("last");
  EXPECT_EQ(published_ids(sent.size()), sent);
  // One EVENT line per published event, so neither the repeat nor the reconnecting item logs one.
  EXPECT_EQ(logs.starting_with("EVENT ").size(), sent.size());

  shutdown.cancel();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

TEST_F(LoopTest, EndsWhenTheChannelClosesAfterDrainingIt) {
  start();
  ASSERT_TRUE(sender->try_send(dispatch("FRIEND_ADD", "E1", "{}")));
  ASSERT_TRUE(sender->try_send(dispatch("FRIEND_ADD", "E2", "{}")));
  // Dropping the only sender closes the channel. The loop must still handle both queued items
  // before it ends.
  sender.reset();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(published_ids(2), (std::vector<std::string>{"E1", "E2"}));
}

TEST_F(LoopTest, ReadyStartsTheProfileFetchWithoutHoldingUpDispatches) {
  // The profile request hangs; dispatches behind the READY go on regardless.
  platform.fake.on("GET", "/users/@me", velkor::test::ScriptedReply::hang());
  start();
  ASSERT_TRUE(sender->try_send(
      {kPipelineBot, gateway::ReadyEvent{Json::parse(R"({"user":{"username":"Bot"}})")}}));
  ASSERT_TRUE(sender->try_send(dispatch("FRIEND_ADD", "E1", "{}")));
  EXPECT_EQ(published_ids(1), std::vector<std::string>{"E1"});
  EXPECT_TRUE(eventually([&] { return platform.fake.count("GET", "/users/@me") == 1; }));
  // Releases the hung request so the test can shut down cleanly.
  platform.shut_down();
}

TEST_F(LoopTest, ItemsGoOnWhileTheSweepWaitsForTheStore) {
  // The test holds the store's writer, so the sweep's purge of app_kv waits for it.
  std::promise<void> holding;
  std::promise<void> release;
  // This thread takes the store connection and holds it until released, so any store work from the
  // sweep blocks.
  std::thread holder([&, released = release.get_future()] {
    (void)db.store->with_connection([&](store::Connection&) {
      holding.set_value();
      released.wait_for(std::chrono::seconds(60));
      return 0;
    });
  });
  holding.get_future().wait();
  credentials->put(kPipelineBot, "stale", {.expires_at = clock.now_ms(), .next_seq = 1, .uses = 5});
  // A single thread, so the item can only be handled if the sweep's wait is kept off the loop's
  // thread.
  start(1);
  // The sweep has begun: it forgets the credentials before it purges.
  const bool swept = eventually([&] { return credentials->size() == 0; });

  // Handling an item of a type nobody knows needs no store.
  ASSERT_TRUE(sender->try_send(dispatch("SOMETHING_NEW", "E1", "{}")));
  const bool handled =
      eventually([&] { return !logs.with_message("未识别事件类型，跳过").empty(); });
  // The writer is released only after both checks have been made. The expectations are checked
  // after the join, so the holder thread ends even when a check fails.
  release.set_value();
  holder.join();
  EXPECT_TRUE(swept) << "the stale credential is still there: no sweep";
  EXPECT_TRUE(handled) << "the item was not handled while the sweep waited for the store";
}

}  // namespace
}  // namespace velkor::pipeline
