// The framework state's handles on the log: the file writer's guards, and the stop signal of the
// live-log forwarder.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velkor::core {
class CancellationToken;
}
namespace velkor::log {
class WriterGuard;
}

namespace velkor::console {

// The log file writer's guards: dropping them writes what is queued and flushes the file. Safe to
// use from any thread.
class LogGuard {
 public:
  void keep(std::vector<std::shared_ptr<log::WriterGuard>> guards) {
    std::lock_guard lock(mutex_);
    for (auto& g : guards) guards_.push_back(std::move(g));
  }
  // Flushes and ends the writer; lines logged afterwards are dropped. A close on another thread
  // meanwhile returns only once the writer has ended: the exit at once that follows it must not
  // cut the flush short.
  void close() {
    std::lock_guard lock(mutex_);
    guards_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<log::WriterGuard>> guards_;
};

// The stop signal of the live-log forwarder, once one runs (it runs until the shutdown).
struct LogStreamCancel {
  std::mutex mutex;
  std::shared_ptr<const core::CancellationToken> token;  // null: none was started
};

}  // namespace velkor::console
