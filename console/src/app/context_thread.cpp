/*
 * Both ways the build can fail, a throw from `build` and a thread that could not be made, end in
 * fail(), which prints one line to standard error, flushes it and exits with 101.
 */
#include "console/src/app/context_thread.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <string>
#include <utility>

#include "os/stack_thread.h"

namespace velkor::console {
namespace {

constexpr int kContextFailureCode = 101;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(kContextFailureCode);
}

}  // namespace

void run_on_context_thread(std::function<void()> build) {
  std::expected<void, std::string> ran;
  try {
    ran = os::run_on_thread_with_stack(kContextStackBytes, std::move(build));
  } catch (const std::exception& e) {
    fail(std::string("界面上下文创建失败: ") + e.what());
  } catch (...) {
    fail("界面上下文创建失败: 未知异常");
  }
  // The error result stands only for the thread not being created; an exception from `build` was
  // already handled above.
  if (!ran) fail("unable to create thread with 8MiB stack");
}

}  // namespace velkor::console
