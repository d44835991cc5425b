#include "core/async/interval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/async/async_test_support.h"
#include "core/async/blocking_pool.h"

namespace velkor::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class IntervalTimerTest : public ::testing::TestWithParam<bool> {
 protected:
  // Both ways of waiting for a tick keep the same schedule.
  static asio::awaitable<Clock::time_point> next(IntervalTimer& interval, bool with_stop) {
    if (!with_stop) co_return (co_await interval.tick()).value();
    CancellationToken never;
    auto due = co_await interval.tick_until_cancelled(never);
    if (!due) throw std::runtime_error("stopped without a cancel");
    co_return *due;
  }
};

INSTANTIATE_TEST_SUITE_P(Waits, IntervalTimerTest, ::testing::Bool());

TEST_P(IntervalTimerTest, DeliversOverdueTicksBackToBackOnTheirSchedule) {
  // Long enough that ticks 1 to 3, let out together after the busy stretch, come a good while
  // before tick 4 is due even when a loaded machine is slow to run the loop.
  constexpr auto kPeriod = 2s;
  const bool with_stop = GetParam();
  asio::io_context io;
  struct Tick {
    Clock::time_point due;
    Clock::time_point delivered;
  };
  Clock::time_point made;
  auto ticks = test::run_to_end(io, [&]() -> asio::awaitable<std::vector<Tick>> {
    made = Clock::now();
    IntervalTimer interval(co_await asio::this_coro::executor, kPeriod);
    std::vector<Tick> out;
    auto first = co_await next(interval, with_stop);
    out.push_back({first, Clock::now()});
    // Busy for a little more than three periods.
    asio::steady_timer busy(co_await asio::this_coro::executor, 3 * kPeriod + kPeriod / 10);
    co_await busy.async_wait(asio::use_awaitable);
    for (int i = 0; i < 4; ++i) {
      auto due = co_await next(interval, with_stop);
      out.push_back({due, Clock::now()});
    }
    co_return out;
  }());

  ASSERT_EQ(ticks.size(), 5u);
  const auto start = ticks[0].due;
  // Due at once: it comes before a period has passed, however slowly a loaded machine runs the
  // loop (one due a period after the timer was made would come a whole period after it).
  EXPECT_LT(ticks[0].delivered - made, kPeriod)
      << "the first tick came "
      << std::chrono::duration_cast<std::chrono::milliseconds>(ticks[0].delivered - made).count()
      << " ms after the timer was made";
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(ticks[n].due, start + n * kPeriod) << "tick " << n << " kept its schedule";
    EXPECT_GE(ticks[n].delivered, ticks[n].due);
  }
  // Ticks 1 to 3 fell due during the busy stretch and came out right after it, together; the
  // fourth was still in the future and had to be waited for.
  for (int n = 1; n <= 3; ++n) {
    EXPECT_LT(ticks[n].delivered, ticks[4].due)
        << "tick " << n << " came "
        << std::chrono::duration_cast<std::chrono::milliseconds>(ticks[n].delivered - start).count()
        << " ms after the start, tick 4 was due at "
        << std::chrono::duration_cast<std::chrono::milliseconds>(ticks[4].due - start).count();
  }
}

TEST(IntervalTimer, StopsWaitingWhenCancelled) {
  asio::io_context io;
  CancellationToken stop;
  asio::steady_timer later(io, 20ms);
  later.async_wait([&](auto) { stop.cancel(); });
  auto due = test::run_to_end(io, [&]() -> asio::awaitable<std::optional<Clock::time_point>> {
    IntervalTimer interval(co_await asio::this_coro::executor, 1h);
    (void)co_await interval.tick();
    co_return co_await interval.tick_until_cancelled(stop);
  }());
  EXPECT_FALSE(due.has_value());
}

TEST(BlockingPool, RunsTheCallOnAPoolThreadAndResumesOnTheCaller) {
  asio::io_context io;
  BlockingPool pool(2);
  const auto io_thread = std::this_thread::get_id();
  auto [call_thread, resumed_thread, value] = test::run_to_end(
      io, [&]() -> asio::awaitable<std::tuple<std::thread::id, std::thread::id, int>> {
        std::thread::id inside;
        int v = co_await pool.run([&] {
          inside = std::this_thread::get_id();
          return 7;
        });
        co_return std::tuple{inside, std::this_thread::get_id(), v};
      }());
  EXPECT_NE(call_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
  EXPECT_EQ(value, 7);
}

TEST(BlockingPool, AHungCallHoldsUpNoOtherCall) {
  asio::io_context io;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int hung_started = 0;
  {
    BlockingPool pool(1);
    // More hung calls than the pool keeps threads; each holds its thread until released.
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(io, pool.run([&] {
        std::unique_lock lock(mu);
        ++hung_started;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
      }),
                     asio::detached);
    }
    int value = test::run_to_end(
        io, [&]() -> asio::awaitable<int> { co_return co_await pool.run([] { return 7; }); }(), 1,
        std::chrono::seconds(10));
    EXPECT_EQ(value, 7);
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return hung_started == 3; }));
      released = true;
    }
    cv.notify_all();
  }  // the pool waits for the released calls
  EXPECT_EQ(hung_started, 3);
}

TEST(BlockingPool, TheThreadStartHookRunsFirstOnEveryPoolThread) {
  asio::io_context io;
  static thread_local int hook_runs = 0;  // on the thread that reads it
  std::atomic<int> started = 0;
  BlockingPool pool(0, std::chrono::seconds(10), [&] {
    ++hook_runs;
    ++started;
  });
  const int seen = test::run_to_end(io, [&]() -> asio::awaitable<int> {
    co_return co_await pool.run([] { return hook_runs; });
  }());
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(started, 1);
}

// Once finished, the pool runs nothing more: the calls started before have all ended, and a
// later one never runs; it goes with the pool, its caller never resumed.
TEST(BlockingPool, FinishEndsTheStartedCallsAndLaterOnesNeverRun) {
  asio::io_context io;
  std::atomic<bool> earlier_ended = false;
  std::atomic<bool> ran = false;
  bool resumed = false;
  auto caller_gone = std::make_shared<bool>(false);
  struct Mark {
    std::shared_ptr<bool> gone;
    ~Mark() { *gone = true; }
  };
  {
    BlockingPool pool(1);
    asio::co_spawn(io, pool.run([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      earlier_ended = true;
    }),
                   asio::detached);
    io.poll();  // starts the call
    pool.finish();
    EXPECT_TRUE(earlier_ended) << "finish returned while a call it had was still running";

    asio::co_spawn(
        io,
        [&, mark = std::make_shared<Mark>(caller_gone)]() -> asio::awaitable<void> {
          co_await pool.run([&] { ran = true; });
          resumed = true;
        },
        asio::detached);
    io.poll();
    pool.finish();  // again: nothing to wait for
    EXPECT_FALSE(*caller_gone) << "the later call's caller went before the pool";
  }
  io.poll();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(*caller_gone) << "the later call's caller outlived the pool";
}

}  // namespace
}  // namespace velkor::core
