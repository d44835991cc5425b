#include "host_calls/ffi_runtime.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <exception>

#include "core/log.h"
#include "os/thread_name.h"

namespace velkor::host_calls {
namespace {

// No blocking thread is kept idle for long: requests come in bursts. Nested requests each
// hold one thread while they wait; core::kMaxBlockingThreads bounds a runaway chain.
constexpr std::chrono::seconds kBlockingKeepAlive{10};

}  // namespace

FfiRuntime::FfiRuntime()
    : work_(boost::asio::make_work_guard(io_)),
      blocking_(0, kBlockingKeepAlive, [] { os::set_current_thread_name(kFfiThreadName); }) {
  for (std::size_t i = 0; i < kFfiWorkerThreads; ++i) {
    workers_.emplace_back([this] {
      os::set_current_thread_name(kFfiThreadName);
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          // A request task must never take a worker with it.
          log::error("velkor_host::host", fmt::format("FFI 任务异常: {}", e.what()));
        }
      }
    });
  }
}

FfiRuntime& FfiRuntime::shared() {
  // Built once, never destroyed: app threads may call into it until the process ends.
  static FfiRuntime* runtime = [] {
    try {
      return new FfiRuntime();
    } catch (const std::exception& e) {
      const std::string text = fmt::format("FFI 专用 runtime 构建失败: {}", e.what());
      log::error("velkor_host::host", text);
      fmt::print(stderr, "{}\n", text);
      std::abort();
    }
  }();
  return *runtime;
}

}  // namespace velkor::host_calls
