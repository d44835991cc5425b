/*
 * Checks that the work runs on another thread with at least the asked stack, that its exception
 * reaches the caller, and that a stack the system cannot give is an error and the work never runs.
 */
#include "os/stack_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <stdexcept>
#include <thread>

namespace velkor::os {
namespace {

constexpr std::size_t kEightMiB = 8u << 20;

TEST(RunOnThreadWithStack, RunsOnAnotherThreadWithAtLeastTheAskedStack) {
  std::thread::id ran_on;
  std::size_t stack = 0;
  auto ran = run_on_thread_with_stack(kEightMiB, [&] {
    ran_on = std::this_thread::get_id();
    pthread_attr_t attr;
    // Reads the stack size of the thread actually running, not the size that was asked for.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_NE(ran_on, std::this_thread::get_id());
  // The test checks "at least", not "equal", because the size is rounded up to whole pages.
  EXPECT_GE(stack, kEightMiB);
}

TEST(RunOnThreadWithStack, AnExceptionOfTheWorkIsThrownToTheCaller) {
  EXPECT_THROW((void)run_on_thread_with_stack(kEightMiB, [] { throw std::runtime_error("boom"); }),
               std::runtime_error);
}

TEST(RunOnThreadWithStack, AStackTheSystemCannotGiveIsAnErrorAndTheWorkDoesNotRun) {
  bool ran = false;
  // 2^62 bytes is already a page multiple, so it reaches the system unchanged and is refused.
  auto result = run_on_thread_with_stack(std::size_t{1} << 62, [&] { ran = true; });
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velkor::os
