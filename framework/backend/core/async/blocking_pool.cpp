#include "core/async/blocking_pool.h"

#include <system_error>
#include <thread>

#include "core/log.h"

namespace velkor::core {

BlockingPool::BlockingPool(std::size_t threads, std::chrono::milliseconds keep_alive,
                           std::function<void()> on_thread_start)
    : kept_(threads), keep_alive_(keep_alive), on_thread_start_(std::move(on_thread_start)) {}

BlockingPool::~BlockingPool() { finish(); }

void BlockingPool::finish() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  ready_.notify_all();
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  // Finished: no thread is left to run it and none starts; it goes with the pool.
  if (stopping_ && threads_ == 0) return;
  // Every queued job needs a waiting thread of its own; otherwise one more starts.
  if (idle_ >= jobs_.size() || threads_ >= kMaxBlockingThreads) {
    ready_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error&) {
    // The job stays queued for the threads there are; with none at all it cannot run.
    lock.lock();
    --threads_;
    if (threads_ == 0) log::error("velkor_core::blocking", "阻塞任务线程创建失败");
    ready_.notify_one();
  }
}

void BlockingPool::work() {
  if (on_thread_start_) on_thread_start_();
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool kept = threads_ <= kept_;
      const auto has_work = [&] { return !jobs_.empty() || stopping_; };
      bool woke = true;
      if (kept) {
        ready_.wait(lock, has_work);
      } else {
        woke = ready_.wait_for(lock, keep_alive_, has_work);
      }
      --idle_;
      if (!woke) break;  // idle past the keep-alive
      continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // releases what the job holds before the lock is taken
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

}  // namespace velkor::core
