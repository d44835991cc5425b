// The runtime on which app requests run: an io_context served by two worker threads
// "velkor-ffi", and a blocking pool (core::BlockingPool, its threads named alike) for blocking
// work: app code reached through capability and tool calls, platform calls. The pool starts a
// thread whenever no idle one is waiting, so a request that blocks on a nested request
// (capability -> tool -> capability ...) never waits for a thread that its own chain occupies.
//
// Every app request passes through it, those answered on the calling thread too (admit): once
// the runtime is closed, every request is refused, so that nothing an app asks for afterwards
// reaches the platform or the store.
//
// The program's composition root builds one and shuts it down at exit; the app contexts keep
// it (shut down, without threads) for as long as an app thread may still call, and those calls
// are refused.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/blocking_pool.h"

namespace velkor::host_calls {

inline constexpr std::size_t kFfiWorkerThreads = 2;
inline constexpr char kFfiThreadName[] = "velkor-ffi";
// How long shutdown() lets the requests in flight run on before it drops them (or, for those
// answered on the calling thread, stops waiting for them).
inline constexpr std::chrono::seconds kFfiDrainLimit{5};
// The answer (retryable, 1003) to a request that reaches a runtime already shut down.
inline constexpr char kFfiRuntimeClosedText[] = "宿主服务不可用: 宿主已关闭";

class FfiRuntime {
 public:
  // Starts the workers. A runtime that cannot be built stops the process ("FFI 专用 runtime
  // 构建失败: …").
  FfiRuntime();
  // Shuts down as shutdown() does.
  ~FfiRuntime();
  FfiRuntime(const FfiRuntime&) = delete;
  FfiRuntime& operator=(const FfiRuntime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // One app request let in: from its admission until it is destroyed, the request is in
  // flight, and close() waits for it. False (and nothing is counted) once the runtime is closed.
  class Admission {
   public:
    Admission() = default;
    ~Admission();
    Admission(Admission&& other) noexcept : runtime_(std::exchange(other.runtime_, nullptr)) {}
    Admission& operator=(Admission&&) = delete;
    explicit operator bool() const { return runtime_ != nullptr; }

   private:
    friend class FfiRuntime;
    explicit Admission(FfiRuntime* runtime) : runtime_(runtime) {}
    FfiRuntime* runtime_ = nullptr;
  };
  // Lets one request in unless the runtime is closed. Any thread; never waits.
  Admission admit();

  // Starts `task` on the workers; `done` gets the exception it ended with, if any. Once the
  // runtime is shut down: false, and neither runs.
  bool start(boost::asio::awaitable<void> task, std::function<void(std::exception_ptr)> done);

  // A blocking step: `co_await runtime.run_blocking(call)` runs `call` on the blocking pool and
  // resumes the awaiting coroutine on its own executor with the result; an exception thrown by
  // `call` is rethrown there. Once the runtime is shut down it throws std::runtime_error
  // (kFfiRuntimeClosedText) instead.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F call) {
    // Held across the wait: the pool lives until the last call that reached it has ended.
    std::shared_ptr<core::BlockingPool> pool = blocking_pool();
    if (!pool) throw std::runtime_error(kFfiRuntimeClosedText);
    co_return co_await pool->run(std::move(call));
  }

  // Refuses every request from here on (admit and start), then waits until `deadline` for
  // the requests admitted before to end; true when they all did. The workers go on serving the
  // tasks already started. Any thread, any number of times, shutdown() before or meanwhile.
  bool close(std::chrono::steady_clock::time_point deadline);

  // Closes as close() does and lets the requests in flight run to their end for at most
  // kFfiDrainLimit (then drops the tasks on the workers: their callers get the time-out
  // answer; a request answered on its calling thread is no longer waited for), joins the
  // workers, then waits for the blocking calls already started. Idempotent; a second caller
  // returns once it is done.
  void shutdown();

  // Runs `action` on the closing thread at the end of every close() and of shutdown() from here
  // on, once the requests admitted before have ended or are waited for no longer: for what is
  // said once no request comes any more. Any thread.
  void when_closed(std::function<void()> action);

 private:
  std::shared_ptr<core::BlockingPool> blocking_pool();
  void run_closed_actions();

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::once_flag shutdown_once_;
  std::mutex mutex_;
  std::condition_variable drained_;  // a worker ran out of work, or a request ended
  bool closed_ = false;
  std::size_t running_ = 0;   // workers still in io_.run()
  std::size_t admitted_ = 0;  // requests admitted and not yet ended
  std::shared_ptr<core::BlockingPool> blocking_;
  std::vector<std::function<void()>> closed_actions_;  // under mutex_
};

}  // namespace velkor::host_calls
