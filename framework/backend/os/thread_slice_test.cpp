#include "os/thread_slice.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace velkor::os {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

struct SliceCase {
  const char* name;
  int raise;             // how far the thread raises its nice value before it asks (an ordinary
                         // user may not lower it, so the test never does)
  microseconds asked;    // what it asks for
  nanoseconds expected;  // what the kernel then holds
};

// Each case runs on a thread of its own, so the test's threads keep their slices.
TEST(ThreadSlice, AThreadGetsTheSliceItAsksForAndKeepsItsPolicyAndNice) {
  if (current_slice() == nanoseconds{0}) {
    GTEST_SKIP() << "this kernel keeps no per-thread slice";
  }
  const SliceCase cases[] = {
      {"the event path's slice", 0, kEventPathSlice, nanoseconds{100'000}},
      {"a batch thread's nice is kept", 5, microseconds{200}, nanoseconds{200'000}},
      {"below the kernel's least, held at 0.1 ms", 0, microseconds{10}, nanoseconds{100'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    nanoseconds held{};
    int policy = -1;
    int had = -100;
    int nice = -100;
    std::thread([&] {
      const auto tid = static_cast<id_t>(gettid());
      ASSERT_EQ(setpriority(PRIO_PROCESS, tid, getpriority(PRIO_PROCESS, tid) + c.raise), 0);
      had = getpriority(PRIO_PROCESS, tid);
      asked = request_short_slice(c.asked);
      held = current_slice();
      policy = sched_getscheduler(0);
      nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    }).join();
    EXPECT_TRUE(asked);
    EXPECT_EQ(held.count(), c.expected.count());
    // The flag that keeps the slice from the threads it starts is reported with the policy.
    EXPECT_EQ(policy, SCHED_OTHER | SCHED_RESET_ON_FORK) << "the policy changed to " << policy;
    EXPECT_EQ(nice, had) << "the nice value changed from " << had << " to " << nice;
  }
}

// Only the thread that asked holds the short slice: a thread it starts (a library's worker, a
// pool's thread, an app's own thread) holds the default one, as do the threads that one starts.
TEST(ThreadSlice, AThreadStartedByASlicedThreadHoldsTheDefaultSlice) {
  nanoseconds fresh{};
  std::thread([&] { fresh = current_slice(); }).join();
  if (fresh == nanoseconds{0}) GTEST_SKIP() << "this kernel keeps no per-thread slice";
  const auto probe = probe_short_slice(kEventPathSlice);
  if (!probe) GTEST_SKIP() << "the kernel refuses the slice here: " << probe.error();
  ASSERT_NE(fresh, nanoseconds{100'000}) << "the default slice is the short one";

  nanoseconds asked{};
  nanoseconds child{};
  nanoseconds grandchild{};
  std::thread([&] {
    ASSERT_TRUE(request_short_slice(kEventPathSlice));
    asked = current_slice();
    std::thread([&] {
      child = current_slice();
      std::thread([&] { grandchild = current_slice(); }).join();
    }).join();
  }).join();
  EXPECT_EQ(asked.count(), 100'000);
  EXPECT_EQ(child.count(), fresh.count()) << "the started thread holds " << child.count() << " ns";
  EXPECT_EQ(grandchild.count(), fresh.count())
      << "the thread it started holds " << grandchild.count() << " ns";
  EXPECT_EQ(probe->count(), 100'000);
}

}  // namespace
}  // namespace velkor::os
