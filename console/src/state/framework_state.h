// The state of one running framework, created once by start_framework and shared by reference
// counting for the life of the process, and the once-only slot that publishes it.
//
// Included by most of the console, so it only points to what it holds: a file that uses a part
// includes its header (the parts: admin/admin_context.h; the log handles: log_handles.h; the
// threads and tasks: framework_tasks.h).
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace velkor::core {
class CancellationToken;
}
namespace velkor::admin {
struct AdminContext;
}

namespace velkor::console {

class LogGuard;
struct LogStreamCancel;
struct FrameworkTasks;

// Filled in by start-up and then published, after which it is shared as const: only what
// log_guard, log_stream_cancel and tasks point to (each with its own lock) changes afterwards.
struct FrameworkState {
  // Makes the log guard, the live-log stop slot and the tasks, all empty.
  FrameworkState();

  // The framework's parts (the store, the sessions, the bots, the host, the cloud platform
  // client, ...), the one place each is held: built once before the state is published and
  // shared by every admin request.
  std::shared_ptr<const admin::AdminContext> admin;
  // Parent of the stop signals of the pipeline loop, the storage maintenance and the host's
  // event router; fired at exit.
  std::shared_ptr<const core::CancellationToken> shutdown;  // set before publication
  const std::shared_ptr<LogGuard> log_guard;                // closed at exit
  // Set by the first call of log_stream, which starts the live-log forwarder.
  const std::shared_ptr<LogStreamCancel> log_stream_cancel;
  // The loader joins after publication; the exit takes them.
  const std::shared_ptr<FrameworkTasks> tasks;
};

// A once-only cell for the state: empty until start-up publishes it, then never changed.
// Readers take a shared const handle or nothing; nobody waits on it. (Not
// std::atomic<std::shared_ptr>: g++ 12's load lets go of its lock with no ordering, a data race
// with a later store that ThreadSanitizer reports.)
class FwSlot {
 public:
  // Stores `state` unless a state is already held (or being stored); true when this call stored
  // it.
  bool set(std::shared_ptr<const FrameworkState> state) {
    bool claimed = false;
    if (!claimed_.compare_exchange_strong(claimed, true)) return false;
    state_ = std::move(state);
    published_.store(true, std::memory_order_release);
    return true;
  }
  std::shared_ptr<const FrameworkState> get() const {
    if (!published_.load(std::memory_order_acquire)) return nullptr;
    return state_;
  }

 private:
  std::atomic<bool> claimed_{false};
  std::atomic<bool> published_{false};
  std::shared_ptr<const FrameworkState> state_;  // written once, before published_
};

}  // namespace velkor::console
