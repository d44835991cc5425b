/*
 * Checks both outcomes of run_on_context_thread: a build that runs on another thread with a stack
 * of at least kContextStackBytes, and a throwing build that ends the process.
 */
#include "console/src/app/context_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

namespace velkor::console {
namespace {

TEST(RunOnContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::thread::id built_on;
  std::size_t stack = 0;
  run_on_context_thread([&] {
    built_on = std::this_thread::get_id();
    pthread_attr_t attr;
    // When pthread_getattr_np fails, stack stays 0, so the size check below fails instead of
    // passing by chance.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
  });
  EXPECT_NE(built_on, std::this_thread::get_id());
  EXPECT_GE(stack, kContextStackBytes);
}

TEST(RunOnContextThreadDeathTest, AFailingBuildEndsTheProcessWithCode101) {
  // The threadsafe style re-runs the test binary for the child rather than forking the running
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_on_context_thread([] { throw std::runtime_error("页面表损坏"); }),
              ::testing::ExitedWithCode(101), "界面上下文创建失败: 页面表损坏");
}

}  // namespace
}  // namespace velkor::console
