// The runtime on which every app request runs: one process-wide io_context served by two
// worker threads "velkor-ffi", and a blocking pool (core::BlockingPool, its threads named
// alike) for blocking work: app code reached through capability and tool calls, platform
// calls. The pool starts a thread whenever no idle one is waiting, so a request that blocks on
// a nested request (capability -> tool -> capability ...) never waits for a thread that its
// own chain occupies.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "core/async/blocking_pool.h"

namespace velkor::host_calls {

inline constexpr std::size_t kFfiWorkerThreads = 2;
inline constexpr char kFfiThreadName[] = "velkor-ffi";

class FfiRuntime {
 public:
  // The process-wide runtime, built on the first call and kept until the process ends. A
  // runtime that cannot be built stops the process ("FFI 专用 runtime 构建失败: …").
  static FfiRuntime& shared();

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Where requests run blocking calls: `co_await runtime.blocking().run(call)` resumes the
  // awaiting coroutine on its own executor with the result; an exception thrown by `call` is
  // rethrown there.
  core::BlockingPool& blocking() { return blocking_; }

 private:
  FfiRuntime();

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  core::BlockingPool blocking_;
};

}  // namespace velkor::host_calls
