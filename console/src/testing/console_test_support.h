// Helpers of the console's tests: temporary folders, environment variables, a shell that
// records what it is asked to emit, and a framework started in a folder the way the program
// starts it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_context.h"
#include "cloud/client.h"
#include "console/src/app/framework_exit.h"
#include "console/src/app/runtime.h"
#include "console/src/app/start_framework.h"
#include "console/src/shell/shell.h"
#include "console/src/state/log_handles.h"
#include "core/log.h"
#include "host/logs.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/qqapi_test_support.h"
#include "testing/scoped.h"

namespace velkor::test {

namespace fs = std::filesystem;

// Everything the daily log files beginning with velkor-console.log in `logs` hold.
inline std::string read_logs(const fs::path& logs) {
  std::string all;
  std::error_code ec;
  for (fs::directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("velkor-console.log")) {
      all += read_file(it->path());
    }
  }
  return all;
}

// Records the events it is asked to emit. For "fw-ready" it also notes whether the slot held a
// complete state at that moment.
class RecordingShell final : public console::Shell {
 public:
  explicit RecordingShell(std::shared_ptr<console::FwSlot> slot) : slot_(std::move(slot)) {}

  void emit(std::string_view event, const nlohmann::json& payload) override {
    bool complete = false;
    if (event == console::kFwReadyEvent) {
      const auto state = slot_->get();
      const admin::AdminContext* parts = state ? state->admin.get() : nullptr;
      complete = parts && parts->store && parts->qq_api && parts->token_store && parts->sessions &&
                 parts->bots && parts->host && parts->log_hub && parts->audit && parts->platform &&
                 !parts->apps_dir.empty() && state->shutdown;
    }
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
      if (event == console::kFwReadyEvent) state_complete_at_ready_ = complete;
    }
    changed_.notify_all();
  }
  void show_window(std::string_view, bool) override {}
  void hide_window(std::string_view) override {}
  void set_tray_status(std::string_view) override {}
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  void exit(int) override {}

  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  bool wait_for(std::string_view name, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.name == name) return true;
      }
      return false;
    });
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.name);
    return out;
  }
  std::optional<nlohmann::json> payload_of(std::string_view name) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (e.name == name) return e.payload;
    }
    return std::nullopt;
  }
  std::optional<bool> state_complete_at_ready() const {
    std::lock_guard lock(mutex_);
    return state_complete_at_ready_;
  }

 private:
  std::shared_ptr<console::FwSlot> slot_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::optional<bool> state_complete_at_ready_;
};

// A framework started in `root` on a runtime of its own, as the program starts it, and ended
// as the program ends it. Restores the process logger that start-up replaces.
class StartedFramework {
 public:
  StartedFramework(const fs::path& root, qqapi::QqEndpoints endpoints,
                   cloud::PlatformClientOptions platform = {}) {
    console::StartupContext context{.shell = shell,
                                    .slot = slot,
                                    .root = root,
                                    .executor = runtime_.executor(),
                                    .event_executor = runtime_.event_executor(),
                                    .blocking = &runtime_.blocking(),
                                    .app_requests = runtime_.app_requests(),
                                    .side_tasks = runtime_.side_tasks(),
                                    .endpoints = std::move(endpoints),
                                    .session_options = {},
                                    .maintenance_period = console::kMaintenancePeriod,
                                    .platform_options = std::move(platform)};
    boost::asio::post(runtime_.executor(),
                      boost::asio::use_future([context] { console::start_framework(context); }))
        .wait();
  }
  ~StartedFramework() {
    if (auto state = slot->get()) {
      console::unload_framework(*state);
      console::stop_framework_tasks(*state, runtime_.executor());
      state->log_guard->close();
    }
    runtime_.stop();
  }
  StartedFramework(const StartedFramework&) = delete;
  StartedFramework& operator=(const StartedFramework&) = delete;

  std::shared_ptr<const console::FrameworkState> state() const { return slot->get(); }

  // The framework's runtime: coroutines that park on the framework's own primitives (stopping a
  // session, for one) must run here, where what they leave parked outlives them.
  boost::asio::any_io_executor executor() { return runtime_.executor(); }

  // The log hub's lines as "source level line" texts.
  std::vector<std::string> hub_lines() const {
    std::vector<std::string> out;
    if (auto s = state()) {
      for (const auto& l : s->admin->log_hub->history_snapshot()) out.push_back(l.line);
    }
    return out;
  }
  bool hub_has(std::string_view text) const {
    for (const auto& line : hub_lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  console::Runtime runtime_{2, 2};

 public:
  std::shared_ptr<console::FwSlot> slot = std::make_shared<console::FwSlot>();
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>(slot);

 private:
  // Last: the logger start-up installs stays until the destructor's body has run.
  velkor::test::ScopedLogger logger_{nullptr};
};

}  // namespace velkor::test
