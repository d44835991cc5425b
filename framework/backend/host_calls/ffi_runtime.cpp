/*
 * Runs app request tasks on one io_context served by a fixed set of worker threads, with a
 * separately held blocking pool for blocking calls. One mutex guards the closed flag, the counts
 * of running workers and admitted requests, the pool pointer and the closing actions. One
 * condition variable wakes whoever waits for either count to reach zero. close() and shutdown()
 * both set the closed flag first, so admit() and start() refuse from then on. shutdown() alone
 * also drops the work guard, stops the io_context, joins the workers and lets go of the pool.
 */
#include "host_calls/ffi_runtime.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "os/thread_name.h"

namespace velkor::host_calls {
namespace {

// No blocking thread is kept idle for long: requests come in bursts. Nested requests each
// hold one thread while they wait; core::kMaxBlockingThreads bounds a runaway chain.
constexpr std::chrono::seconds kBlockingKeepAlive{10};

}  // namespace

// The work guard keeps io_.run() from returning while the queue is empty, so workers stay up until
// shutdown() resets it.
FfiRuntime::FfiRuntime()
    : work_(boost::asio::make_work_guard(io_)),
      blocking_(std::make_shared<core::BlockingPool>(
          0, kBlockingKeepAlive, [] { os::set_current_thread_name(kFfiThreadName); })) {
  try {
    for (std::size_t i = 0; i < kFfiWorkerThreads; ++i) {
      {
        // Counted before the thread exists, so shutdown() cannot see running_ at zero before a
        // worker has entered run().
        std::lock_guard lock(mutex_);
        ++running_;
      }
      workers_.emplace_back([this] {
        os::set_current_thread_name(kFfiThreadName);
        for (;;) {
          try {
            // A normal return means the guard is gone and the work drained, or the context was
            // stopped; after an exception run() is simply entered again.
            io_.run();
            break;
          } catch (const std::exception& e) {
            // A request task must never take a worker with it.
            log::error("velkor_host::host", fmt::format("FFI 任务异常: {}", e.what()));
          }
        }
        // Wakes shutdown(), whose wait needs running_ to reach zero.
        std::lock_guard lock(mutex_);
        --running_;
        drained_.notify_all();
      });
    }
  } catch (const std::exception& e) {
    const std::string text = fmt::format("FFI 专用 runtime 构建失败: {}", e.what());
    log::error("velkor_host::host", text);
    fmt::print(stderr, "{}\n", text);
    std::abort();
  }
}

FfiRuntime::~FfiRuntime() { shutdown(); }

bool FfiRuntime::start(boost::asio::awaitable<void> task,
                       std::function<void(std::exception_ptr)> done) {
  // co_spawn then always gets a callable completion handler.
  if (!done) done = [](std::exception_ptr) {};
  std::lock_guard lock(mutex_);
  // Checked under the lock that close() sets closed_ under, so nothing is spawned once it is set.
  if (closed_) return false;
  boost::asio::co_spawn(io_, std::move(task), std::move(done));
  return true;
}

FfiRuntime::Admission::~Admission() {
  if (runtime_ == nullptr) return;
  std::lock_guard lock(runtime_->mutex_);
  // Only the last admission ending wakes close() or shutdown().
  if (--runtime_->admitted_ == 0) runtime_->drained_.notify_all();
}

FfiRuntime::Admission FfiRuntime::admit() {
  std::lock_guard lock(mutex_);
  if (closed_) return Admission();
  ++admitted_;
  return Admission(this);
}

bool FfiRuntime::close(std::chrono::steady_clock::time_point deadline) {
  bool drained = false;
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    drained = drained_.wait_until(lock, deadline, [this] { return admitted_ == 0; });
  }
  // Outside the lock, so an action may call when_closed() or other locking members without
  // deadlocking.
  run_closed_actions();
  return drained;
}

void FfiRuntime::when_closed(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  closed_actions_.push_back(std::move(action));
}

void FfiRuntime::run_closed_actions() {
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(mutex_);
    // Copied so the actions run without the lock; they are kept, so each later close() or
    // shutdown() runs them again.
    actions = closed_actions_;
  }
  for (const auto& action : actions) action();
}

std::shared_ptr<core::BlockingPool> FfiRuntime::blocking_pool() {
  std::lock_guard lock(mutex_);
  return blocking_;
}

void FfiRuntime::shutdown() {
  std::call_once(shutdown_once_, [this] {
    {
      std::unique_lock lock(mutex_);
      closed_ = true;
      work_.reset();
      // Waits at most kFfiDrainLimit; io_.stop() then drops whatever handlers are still queued.
      drained_.wait_for(lock, kFfiDrainLimit, [this] { return running_ == 0 && admitted_ == 0; });
    }
    io_.stop();
    for (auto& worker : workers_) {
      if (!worker.joinable()) continue;
      // Joining the calling thread itself would throw std::system_error.
      if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();  // the last owner let go on a worker: it ends by itself
      } else {
        worker.join();
      }
    }
    std::shared_ptr<core::BlockingPool> pool;
    {
      std::lock_guard lock(mutex_);
      // Cleared under the lock, so a later run_blocking gets null and throws the closed text.
      pool = std::move(blocking_);
    }
    // Unless a call still holds it, the pool goes here, once its started calls have ended.
    pool.reset();
    run_closed_actions();
  });
}

}  // namespace velkor::host_calls
