// The runtime on which every app request runs: one process-wide io_context served by two
// worker threads "velkor-ffi", and a growing pool for blocking work (app code reached through
// capability and tool calls, platform calls). The pool starts a thread whenever no idle one
// is waiting, so a request that blocks on a nested request (capability -> tool -> capability
// ...) never waits for a thread that its own chain occupies.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::host_calls {

inline constexpr std::size_t kFfiWorkerThreads = 2;
inline constexpr char kFfiThreadName[] = "velkor-ffi";

// Threads made on demand for blocking jobs; an idle thread ends after `keep_alive`.
class BlockingThreads {
 public:
  BlockingThreads(std::string thread_name, std::size_t max_threads,
                  std::chrono::milliseconds keep_alive);
  // Waits for the running jobs; queued jobs still run first.
  ~BlockingThreads();
  BlockingThreads(const BlockingThreads&) = delete;
  BlockingThreads& operator=(const BlockingThreads&) = delete;

  // Runs `job` on a pool thread. Beyond max_threads, jobs wait for a thread to come free.
  void submit(std::move_only_function<void()> job);

 private:
  void work();

  const std::string thread_name_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable all_done_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class FfiRuntime {
 public:
  // The process-wide runtime, built on the first call and kept until the process ends. A
  // runtime that cannot be built stops the process ("FFI 专用 runtime 构建失败: …").
  static FfiRuntime& shared();

  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `call` on the blocking pool and resumes the awaiting coroutine on its own executor
  // with the result; an exception thrown by `call` is rethrown there.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F call);

 private:
  FfiRuntime();

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  BlockingThreads blocking_;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> FfiRuntime::run_blocking(F call) {
  using R = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto initiate = [this, call = std::move(call)](auto handler) mutable {
    blocking_.submit([call = std::move(call), handler = std::move(handler)]() mutable {
      std::exception_ptr error;
      std::optional<Value> value;
      try {
        if constexpr (std::is_void_v<R>) {
          call();
          value.emplace();
        } else {
          value.emplace(call());
        }
      } catch (...) {
        error = std::current_exception();
      }
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor,
                        [handler = std::move(handler), error, value = std::move(value)]() mutable {
                          std::move(handler)(error, std::move(value));
                        });
    });
  };
  std::optional<Value> result =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(std::exception_ptr, std::optional<Value>)>(
          std::move(initiate), boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace velkor::host_calls
