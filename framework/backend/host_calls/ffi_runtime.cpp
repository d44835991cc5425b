#include "host_calls/ffi_runtime.h"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>

#include "core/log.h"
#include "os/thread_name.h"

namespace velkor::host_calls {
namespace {

// Nested requests each hold one blocking thread while they wait; this bound is far above any
// sane nesting and keeps a runaway chain from exhausting the process.
constexpr std::size_t kMaxBlockingThreads = 512;
constexpr std::chrono::seconds kBlockingKeepAlive{10};

}  // namespace

BlockingThreads::BlockingThreads(std::string thread_name, std::size_t max_threads,
                                 std::chrono::milliseconds keep_alive)
    : thread_name_(std::move(thread_name)),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive) {}

BlockingThreads::~BlockingThreads() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  ready_.notify_all();
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingThreads::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // Every queued job needs a waiting thread of its own; otherwise start one.
  if (idle_ >= jobs_.size() || threads_ >= max_threads_) {
    ready_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error&) {
    lock.lock();
    --threads_;
    // The job stays queued for the threads that exist; with none at all it cannot run.
    if (threads_ == 0) {
      log::error("velkor_host::host", "阻塞任务线程创建失败");
    }
  }
}

void BlockingThreads::work() {
  os::set_current_thread_name(thread_name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke =
          ready_.wait_for(lock, keep_alive_, [&] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle past the keep-alive
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job captured before taking the lock
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

FfiRuntime::FfiRuntime()
    : work_(boost::asio::make_work_guard(io_)),
      blocking_(kFfiThreadName, kMaxBlockingThreads, kBlockingKeepAlive) {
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
