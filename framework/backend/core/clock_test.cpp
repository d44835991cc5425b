#include "core/clock.h"

#include <gtest/gtest.h>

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

TEST(SteadyClock, NeverGoesBack) {
  const Clock& steady = Clock::steady();
  std::int64_t last = steady.now_ms();
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t now = steady.now_ms();
    ASSERT_GE(now, last);
    last = now;
  }
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(1000);
  EXPECT_EQ(clock.now_ms(), 1000);
  clock.advance(500);
  EXPECT_EQ(clock.now_ms(), 1500);
  clock.set(42);
  EXPECT_EQ(clock.now_ms(), 42);
}

}  // namespace
}  // namespace velkor::core
