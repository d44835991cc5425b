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
  int nice;              // the thread's nice value before it asks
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
    int nice = -100;
    std::thread([&] {
      ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), c.nice), 0);
      asked = request_short_slice(c.asked);
      held = current_slice();
      policy = sched_getscheduler(0);
      nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    }).join();
    EXPECT_TRUE(asked);
    EXPECT_EQ(held.count(), c.expected.count());
    EXPECT_EQ(policy, SCHED_OTHER) << "the policy changed to " << policy;
    EXPECT_EQ(nice, c.nice) << "the nice value changed to " << nice;
  }
}

}  // namespace
}  // namespace velkor::os
