// A pool of threads for blocking calls (file system, SQLite, dlopen, HTTP...) made from
// coroutines.
//
//   BlockingPool pool(2);
//   auto rows = co_await pool.run([&] { return store.query(...); });
//
// The call runs on a pool thread; the awaiting coroutine resumes on its own executor. An
// exception thrown by the call is rethrown in the awaiting coroutine. A call never waits for
// another one to end: when every thread is busy, a new one starts (up to kMaxBlockingThreads),
// so a call that hangs holds up nobody else.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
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
#include <type_traits>
#include <utility>

namespace velkor::core {

// Calls running at once beyond this wait for a thread.
inline constexpr std::size_t kMaxBlockingThreads = 512;

class BlockingPool {
 public:
  // `threads` threads stay once started; threads beyond them end after `keep_alive` without
  // work. `on_thread_start`, when given, runs first on every thread the pool starts (to name
  // it, for example) and must not throw.
  explicit BlockingPool(std::size_t threads,
                        std::chrono::milliseconds keep_alive = std::chrono::seconds(10),
                        std::function<void()> on_thread_start = {});
  // Waits for the calls already started, queued ones included, as finish() does.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Waits for the calls already started, queued ones included (and those they start). A call
  // made after that never runs: it is dropped with the pool, its caller never resumed. Lets the
  // owner end the pool's work while the executors that calls resume on are still there, and
  // keep the pool itself for what may still refer to it. Idempotent.
  void finish();

  // Held by the owner while it shuts down the io_contexts that calls resume their callers on:
  // a call that ends meanwhile queues its caller's resumption once the lock goes, not during the
  // io_context's sweep of its queue, which takes no lock. The resumption is then dropped by the
  // next shutdown, or by the io_context's destructor.
  [[nodiscard]] std::unique_lock<std::mutex> hold_resumptions() {
    return std::unique_lock(resume_mu_);
  }

  // Give `call` as a lambda that captures by reference, or as a named object: g++ 12 moves a
  // temporary that holds copies of objects with destructors (a std::shared_ptr, a string) from
  // the wrong place when it is given by value to a coroutine inside another coroutine, and
  // releases what it holds once too often. The same holds for the functions forwarding to it.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F call) {
    using R = std::invoke_result_t<F&>;
    // Shared with the job, which may outlive this frame when its executor goes away.
    struct Outcome {
      std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
      std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto initiate = [this, outcome, &call](auto handler) {
      auto resume = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
      submit([this, outcome, call = std::move(call), handler = std::move(handler),
              resume = std::move(resume)]() mutable {
        try {
          if constexpr (std::is_void_v<R>) {
            call();
            outcome->value.emplace(true);
          } else {
            outcome->value.emplace(call());
          }
        } catch (...) {
          outcome->error = std::current_exception();
        }
        std::lock_guard hold(resume_mu_);
        boost::asio::post(resume, std::move(handler));
      });
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        initiate, boost::asio::use_awaitable);
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
  }

 private:
  void submit(std::move_only_function<void()> job);
  void work();

  const std::size_t kept_;
  const std::chrono::milliseconds keep_alive_;
  const std::function<void()> on_thread_start_;
  std::mutex mu_;
  std::mutex resume_mu_;              // see hold_resumptions
  std::condition_variable ready_;     // a job was queued, or the pool is stopping
  std::condition_variable all_done_;  // the last thread ended
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace velkor::core
