// The state of one running framework, created once by start_framework and shared by reference
// counting for the life of the process, and the once-only slot that publishes it.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// The state only points to the framework's parts: a file that uses one includes its header.
namespace velkor::core {
class BlockingPool;
class CancellationToken;
}  // namespace velkor::core
namespace velkor::log {
class WriterGuard;
}
namespace velkor::store {
class Store;
}
namespace velkor::qqapi {
class OpenApiClient;
class TokenStore;
}  // namespace velkor::qqapi
namespace velkor::gateway {
class SessionManager;
}
namespace velkor::admin {
class BotList;
struct AdminContext;
}  // namespace velkor::admin
namespace velkor::host {
class AppHost;
class LogHub;
class AuditRing;
}  // namespace velkor::host
namespace velkor::cloud {
class PlatformClient;
}
namespace velkor::pipeline {
class Pipeline;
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
  // Flushes and ends the writer; lines logged afterwards are dropped.
  void close() {
    std::vector<std::shared_ptr<log::WriterGuard>> guards;
    {
      std::lock_guard lock(mutex_);
      guards.swap(guards_);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<log::WriterGuard>> guards_;
};

// The stop signal of the current live-log forwarder, if one runs.
struct LogStreamCancel {
  std::mutex mutex;
  std::shared_ptr<const core::CancellationToken> token;  // null: none runs
};

// What the process needs to end the framework's threads and tasks in order at exit
// (framework_exit.h).
struct FrameworkTasks {
  FrameworkTasks() = default;
  FrameworkTasks(const FrameworkTasks&) = delete;
  FrameworkTasks& operator=(const FrameworkTasks&) = delete;
  // The exit handling joins the threads; a state dropped without it lets them (they hold what
  // they use) end by themselves.
  ~FrameworkTasks() {
    if (dispatch_thread.joinable()) dispatch_thread.detach();
    if (loader_thread.joinable()) loader_thread.detach();
  }

  std::mutex mutex;
  std::thread dispatch_thread;  // "velkor-dispatch"
  std::thread loader_thread;    // the app loading task
  std::future<void> loader_done;
  std::shared_ptr<pipeline::Pipeline> pipeline;  // its side tasks are waited for at exit
};

// Filled in by start-up and then published, after which it is shared as const: only the members
// marked mutable (each with its own lock) change afterwards.
struct FrameworkState {
  std::filesystem::path apps_dir;
  mutable LogGuard log_guard;  // closed at exit
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<qqapi::OpenApiClient> qq_api;
  std::shared_ptr<qqapi::TokenStore> token_store;
  std::shared_ptr<gateway::SessionManager> sessions;
  std::shared_ptr<admin::BotList> bots;
  std::shared_ptr<host::AppHost> host;
  std::shared_ptr<host::LogHub> log_hub;
  std::shared_ptr<host::AuditRing> audit;
  // Parent of the stop signals of the pipeline loop, the storage maintenance and the host's
  // event router; fired at exit.
  std::shared_ptr<const core::CancellationToken> shutdown;  // set before publication
  // The cloud platform client; also the host's AI relay.
  std::shared_ptr<cloud::PlatformClient> platform;
  mutable LogStreamCancel log_stream_cancel;  // replaced by every new live-log forwarder
  bool dev_mode = false;
  mutable FrameworkTasks tasks;  // the loader joins after publication; the exit takes them
  // The runtime's pool for blocking calls made from requests; outlives the state.
  core::BlockingPool* blocking = nullptr;
  // What the admin routes reach of the parts above, built once before the state is published
  // and shared by every request.
  std::shared_ptr<const admin::AdminContext> admin;
};

// A once-only cell for the state: empty until start-up publishes it, then never changed.
// Readers take a shared const handle or nothing; nobody waits on it.
class FwSlot {
 public:
  // Stores `state` unless a state is already held; true when this call stored it.
  bool set(std::shared_ptr<const FrameworkState> state) {
    std::lock_guard lock(mutex_);
    if (state_) return false;
    state_ = std::move(state);
    return true;
  }
  std::shared_ptr<const FrameworkState> get() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const FrameworkState> state_;
};

}  // namespace velkor::console
