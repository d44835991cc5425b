// The framework state's handles on the log: the log writers' guards, and the stop signal of the
// live-log forwarder.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace velkor::core {
class CancellationToken;
}
namespace velkor::log {
class NonBlockingWriter;
class WriterGuard;
}

namespace velkor::console {

// The log writers' guards: dropping them writes what is queued and flushes the file; the
// console writer, which may wait for ever on a reader of standard output, is given a bounded
// time (log_setup.h). Safe to use from any thread.
class LogGuard {
 public:
  void keep(std::vector<std::shared_ptr<log::WriterGuard>> guards);
  // Ends the writers; lines logged afterwards do not reach the file. A close on another thread
  // meanwhile returns only once the file writer has ended: the exit at once that follows it
  // must not cut the flush short.
  void close();
  // As close, but nothing waits for the console writer: what it still holds is dropped and its
  // count written to the file, also when a close on another thread waits for it.
  void close_at_once();

 private:
  std::mutex mutex_;  // held while the writers end
  std::vector<std::shared_ptr<log::WriterGuard>> guards_;
  std::mutex consoles_mutex_;  // never held while a writer is waited for
  std::vector<std::shared_ptr<log::NonBlockingWriter>> consoles_;
};

// The stop signal of the live-log forwarder, once one runs (it runs until the shutdown).
struct LogStreamCancel {
  std::mutex mutex;
  std::shared_ptr<const core::CancellationToken> token;  // null: none was started
};

}  // namespace velkor::console
