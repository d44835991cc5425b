// Tests of the watch cell, cancellation tokens, task joins and the async mutex.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "core/async/async_test_support.h"
#include "core/async/cancellation.h"
#include "core/async/channel.h"
#include "core/async/mutex.h"
#include "core/async/task.h"
#include "core/async/wait_result.h"
#include "core/async/watch.h"

namespace velkor::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Watch, ObserversSeeLatestValueAndWakeOnChange) {
  asio::io_context io;
  auto [pub, obs] = make_watch<std::string>("starting");
  // The copy keeps its own seen marker, so the coroutine below tracks changes apart from obs,
  // while obs.get() still reads the shared value.
  auto other = obs;
  EXPECT_EQ(obs.get(), "starting");

  int wakes = 0;
  std::string seen;
  asio::co_spawn(
      io,
      [&, o = other]() mutable -> asio::awaitable<void> {
        // changed() gives true for each newer version, and false or kCancelled otherwise;
        // value_or(false) ends the loop in both of those cases.
        while ((co_await o.changed()).value_or(false)) {
          ++wakes;
          seen = o.get();
        }
      },
      asio::detached);
  // poll() runs only ready handlers, so the coroutine parks in changed() because the version still
  // equals its seen marker of 0.
  io.poll();
  EXPECT_EQ(wakes, 0) << "nothing newer than the initial value yet";

  pub.publish("running");
  io.poll();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(seen, "running");
  EXPECT_EQ(obs.get(), "running");

  // Two publishes before the observer runs: it wakes once and reads the latest.
  pub.publish("reconnecting");
  pub.publish("stopped");
  io.poll();
  // wakes goes from 1 to 2, not 3: the observer woke once and its seen marker jumped straight to
  // the latest version.
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(seen, "stopped");

  { auto gone = std::move(pub); }
  // The moved-from publisher's destructor returns early on its null state; the moved-to one marks
  // publisher_gone and wakes the waiter, so changed() gives false, the loop ends and io runs out
  // of work.
  io.poll();
  EXPECT_EQ(io.stopped(), true) << "changed() must end once the publisher is gone";
}

TEST(Watch, PublishingWithoutObserversChangesNothing) {
  auto [pub, obs] = make_watch<int>(1);
  auto copy = obs;
  // make_watch starts the observer count at 1, and the copy raises it to 2.
  EXPECT_TRUE(pub.has_observers());
  { auto a = std::move(obs); }
  // Only the moved-to observer decrements when destroyed, because obs is left without state: the
  // count goes from 2 to 1.
  EXPECT_TRUE(pub.has_observers());
  { auto b = std::move(copy); }
  EXPECT_FALSE(pub.has_observers());
  // publish returns early when the count is 0, so neither the value nor the version changes.
  pub.publish(2);  // must not crash or block
}

TEST(Cancellation, ChildrenFollowTheirParentsOnly) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();

  // Cancellation flows down to descendants only, never to the parent or to a sibling.
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(Cancellation, WaitersWakeOnCancelOfAnAncestor) {
  asio::io_context io;
  CancellationToken root;
  // The intermediate token is a temporary the test does not keep, yet the cancel must still pass
  // through it.
  auto leaf = root.child().child();
  int woken = 0;
  // Three coroutines park on the same leaf, and a single cancel of the root must wake all three.
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&, leaf]() -> asio::awaitable<void> {
          co_await leaf.cancelled();
          ++woken;
        },
        asio::detached);
  }
  io.poll();
  EXPECT_EQ(woken, 0);
  root.cancel();
  io.poll();
  EXPECT_EQ(woken, 3);
}

TEST(Cancellation, WaitForReportsWhichCameFirst) {
  asio::io_context io;
  CancellationToken token;
  // With no cancel, the 20 ms wait runs out and gives false.
  EXPECT_EQ(test::run_to_end(io, token.wait_for(20ms)), WaitResult<bool>(false));

  // restart() lets io run again after the previous run returned.
  io.restart();
  // The timer cancels the token after 30 ms, long before the 1 h limit, so wait_for gives true.
  asio::steady_timer later(io, 30ms);
  later.async_wait([&](auto) { token.cancel(); });
  EXPECT_EQ(test::run_to_end(io, token.wait_for(1h)), WaitResult<bool>(true));
}

TEST(Join, TimesOutWhileTheTaskRunsThenGivesItsResult) {
  asio::io_context io;
  CancellationToken release;
  // The task parks until release is cancelled, so the first join can only time out.
  auto task = spawn_task(io.get_executor(), [](CancellationToken t) -> asio::awaitable<int> {
    co_await t.cancelled();
    co_return 42;
  }(release));

  // After 30 ms join_for gives kTimedOut, and the timeout leaves the task running.
  auto first = test::run_to_end(io, join_for(task, 30ms));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), JoinError::kTimedOut);
  EXPECT_FALSE(task.finished());

  io.restart();
  // With release cancelled, the task returns 42 once io runs; join_for then finds it finished and
  // copies the result.
  release.cancel();
  auto second = test::run_to_end(io, join_for(task, 1h));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 42);
  EXPECT_TRUE(task.finished());
}

TEST(Join, ReportsATaskThatThrew) {
  asio::io_context io;
  auto task = spawn_task(io.get_executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // co_return makes the lambda a coroutine, so the throw happens only when the task runs, and
    // spawn_task's handler records it as a failure.
    co_return;
  }());
  auto r = test::run_to_end(io, join_for(task, 1h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), JoinError::kFailed);
}

TEST(AsyncMutex, OneHolderAtATimeAcrossSuspensions) {
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  int holders = 0;
  int max_holders = 0;
  int done = 0;
  // Four coroutines take the lock three times each, 12 acquisitions in all.
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int round = 0; round < 3; ++round) {
            auto guard = co_await mutex.lock();
            if (!guard) co_return;
            max_holders = std::max(max_holders, ++holders);
            // Posting yields to the executor while the guard is held, so other coroutines run and
            // would push holders above 1 if the lock let them in.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            --holders;
          }
          ++done;
        },
        asio::detached);
  }
  // run_for bounds the test at 10 s in case a waiter is never woken.
  io.run_for(10s);
  EXPECT_EQ(done, 4);
  // done of 4 shows every waiter was served; max_holders of 1 shows no two ever held the lock
  // together.
  EXPECT_EQ(max_holders, 1);
}

// Each wait, parked and then cancelled by the race it loses, gives kCancelled instead of
// throwing, and leaves the primitive usable.
TEST(CancelledWait, GivesCancelledAndLeavesThePrimitiveUsable) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 1);
  ASSERT_TRUE(tx.try_send(1));  // full: a send waits
  AsyncMutex mutex(io.get_executor());
  CancellationToken token;
  auto [publisher, observer] = make_watch(0);

  std::optional<WaitResult<AsyncMutex::Guard>> held;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { held.emplace(co_await mutex.lock()); }, asio::detached);
  io.poll();
  ASSERT_TRUE(held && *held);

  struct Case {
    const char* wait;
    std::function<asio::awaitable<std::optional<WaitError>>()> run;
  };
  // Maps any WaitResult to its error, or to nullopt on success, so every case shares one return
  // type.
  auto error_of = [](const auto& result) -> std::optional<WaitError> {
    if (result) return std::nullopt;
    return result.error();
  };
  // Every case parks: the channel is full, the mutex is held, the token is never cancelled, and
  // the observer copy has seen version 0 with nothing published.
  const Case cases[] = {
      {"channel send",
       [&, tx = tx]() mutable -> asio::awaitable<std::optional<WaitError>> {
         co_return error_of(co_await tx.send(2));
       }},
      {"mutex lock",
       [&]() -> asio::awaitable<std::optional<WaitError>> {
         co_return error_of(co_await mutex.lock());
       }},
      {"token cancelled",
       [&]() -> asio::awaitable<std::optional<WaitError>> {
         co_return error_of(co_await token.cancelled());
       }},
      {"watch changed",
       [&, o = observer]() mutable -> asio::awaitable<std::optional<WaitError>> {
         co_return error_of(co_await o.changed());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    // got stays empty unless c.run() returned, so a wait that threw or never ended fails the check
    // below differently from one that gave a value.
    std::optional<std::optional<WaitError>> got;
    // The wait loses a race against a short timer, so the race cancels it.
    test::run_to_end(io, [&]() -> asio::awaitable<int> {
      using namespace asio::experimental::awaitable_operators;
      auto wait = [&]() -> asio::awaitable<void> { got = co_await c.run(); };
      asio::steady_timer soon(co_await asio::this_coro::executor, 5ms);
      // The || operator cancels the loser once the other side finishes; after 5 ms the timer wins,
      // and the parked wait must then give kCancelled instead of throwing.
      co_await (wait() || soon.async_wait(asio::use_awaitable));
      co_return 0;
    }());
    io.restart();
    EXPECT_EQ(got, std::optional<std::optional<WaitError>>(WaitError::kCancelled));
  }

  // Nothing was sent, locked or marked seen by the cancelled waits.
  EXPECT_EQ(rx.try_recv(), 1);
  // A second receive fails, so the buffer held only the 1 sent before the cases.
  EXPECT_FALSE(rx.try_recv());
  // Releasing the first guard must let the next lock through at once.
  held.reset();
  std::optional<WaitResult<AsyncMutex::Guard>> again;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { again.emplace(co_await mutex.lock()); }, asio::detached);
  io.poll();
  EXPECT_TRUE(again && *again) << "a cancelled lock must not keep the mutex";
  // This raises the version to 1 while observer has seen 0, so changed() gives true without
  // parking.
  publisher.publish(1);
  EXPECT_TRUE(test::run_to_end(io, observer.changed()).value_or(false));
}

}  // namespace
}  // namespace velkor::core
