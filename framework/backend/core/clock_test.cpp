#include "core/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velkor::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(UnixMs, TruncatesAndClampsBeforeEpoch) {
  struct Case {
    system_clock::duration since_epoch;
    std::int64_t want;
  } cases[] = {
      {milliseconds(1999), 1999},
      {std::chrono::microseconds(1'999'999), 1999},
      {milliseconds(0), 0},
      {milliseconds(-1), 0},
      {std::chrono::hours(-24 * 365), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unix_ms(system_clock::time_point(c.since_epoch)), c.want);
  }
}

// Each clock reads its own source in milliseconds: a reading lies between two readings of that
// source taken around it (the system and steady sources are decades apart, and a microsecond
// count would overshoot the bracket).
TEST(Clock, ReadsItsSourceInMilliseconds) {
  using std::chrono::steady_clock;
  auto steady_ms = [] {
    return std::chrono::duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  };
  auto system_ms = [] { return unix_ms(system_clock::now()); };
  const struct {
    const char* name;
    std::int64_t (*source)();
    std::int64_t (*read)();
  } cases[] = {
      {"Clock::system", +system_ms, [] { return Clock::system().now_ms(); }},
      {"now_ms", +system_ms, [] { return now_ms(); }},
      {"Clock::steady", +steady_ms, [] { return Clock::steady().now_ms(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = c.source();
    const std::int64_t got = c.read();
    const std::int64_t after = c.source();
    EXPECT_LE(before, got);
    EXPECT_LE(got, after);
  }
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(1000);
  EXPECT_EQ(clock.now_ms(), 1000);
  clock.advance(500);
  EXPECT_EQ(clock.now_ms(), 1500);
  clock.advance(-2000);
  EXPECT_EQ(clock.now_ms(), -500);
  clock.set(42);
  EXPECT_EQ(clock.now_ms(), 42);
  const Clock& as_clock = clock;  // what the code under test sees
  EXPECT_EQ(as_clock.now_ms(), 42);
}

TEST(ManualClock, AdvancesFromManyThreadsLoseNoStep) {
  ManualClock clock(0);
  constexpr int kThreads = 8, kSteps = 10'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kSteps; ++i) clock.advance(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.now_ms(), kThreads * kSteps);
}

}  // namespace
}  // namespace velkor::core
