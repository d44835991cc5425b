#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"

namespace velkor::log {
namespace {

// Each step notes one occurrence at its time; a line is due at the first, then a period after
// the last line, or after the clock went back, and reports what was kept quiet since.
TEST(Throttle, SaysALineOnceAPeriodWithTheCountSinceTheLast) {
  struct Step {
    std::int64_t now_ms;
    std::optional<std::uint64_t> want;
  } steps[] = {
      {1'000, 1},              // the first
      {1'000, std::nullopt},   // same moment
      {10'999, std::nullopt},  // a millisecond short of the period
      {11'000, 3},             // a period after the line: itself and the two before
      {11'500, std::nullopt},  // within the period again
      {5'000, 2},              // the clock went back: due at once
      {5'001, std::nullopt},   // within the period from there
      {4'999'999, 2},          // long after
  };
  Throttle throttle(std::chrono::milliseconds(10'000));
  for (const auto& step : steps) {
    const auto got = throttle.note(step.now_ms);
    EXPECT_EQ(got, step.want) << "at " << step.now_ms << " ms: got "
                              << (got ? std::to_string(*got) : std::string("none"));
  }
}

// Occurrences kept quiet are said when what kept happening stops (settle), at most once a
// period for that too, and at the end (flush): every occurrence is in some line.
TEST(Throttle, WhatWasKeptQuietIsSaidWhenItStopsAndAtTheEnd) {
  enum class Call { kNote, kSettle, kFlush };
  struct Step {
    Call call;
    std::int64_t now_ms;
    std::optional<std::uint64_t> want;
  } steps[] = {
      {Call::kSettle, 1'000, std::nullopt},  // nothing happened yet
      {Call::kNote, 1'000, 1},               // the first
      {Call::kSettle, 1'001, std::nullopt},  // it was said already
      {Call::kNote, 1'002, std::nullopt},
      {Call::kNote, 1'003, std::nullopt},
      {Call::kSettle, 1'500, 2},             // stopped: the two kept quiet, at once
      {Call::kNote, 1'600, std::nullopt},    // within the period of the first line
      {Call::kSettle, 1'700, std::nullopt},  // within the period of the last settle
      {Call::kNote, 1'800, std::nullopt},
      {Call::kFlush, 1'900, 2},             // the end: the two since
      {Call::kFlush, 1'901, std::nullopt},  // nothing more
      {Call::kNote, 5'000, std::nullopt},
      {Call::kSettle, 11'499, std::nullopt},  // a millisecond short of a period after the settle
      {Call::kSettle, 11'500, 1},             // a period after it
      {Call::kNote, 11'600, 1},               // a period after the first line: itself
      {Call::kNote, 11'700, std::nullopt},
      {Call::kSettle, 500, 1},  // the clock went back: due at once
  };
  Throttle throttle(std::chrono::milliseconds(10'000));
  for (const auto& step : steps) {
    const auto got = step.call == Call::kNote     ? throttle.note(step.now_ms)
                     : step.call == Call::kSettle ? throttle.settle(step.now_ms)
                                                  : throttle.flush();
    EXPECT_EQ(got, step.want) << "call " << static_cast<int>(step.call) << " at " << step.now_ms
                              << " ms: got " << (got ? std::to_string(*got) : std::string("none"));
  }
}

// Threads noting and settling at once lose no occurrence: the lines report every one of them.
TEST(Throttle, ThreadsNotingAtOnceLoseNoCount) {
  Throttle throttle(std::chrono::milliseconds(10));
  constexpr int kThreads = 4;
  constexpr int kNotes = 20'000;
  std::atomic<std::uint64_t> reported{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < kNotes; ++n) {
        if (auto line = throttle.note(n)) reported += *line;
        if (n % 7 != 0) continue;
        if (auto line = throttle.settle(n)) reported += *line;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // What the last lines left unreported is said by one more a period later, then at the end.
  reported += throttle.note(kNotes + 1'000).value_or(0);
  reported += throttle.flush().value_or(0);
  EXPECT_EQ(reported.load(), std::uint64_t{kThreads} * kNotes + 1);
}

}  // namespace
}  // namespace velkor::log
