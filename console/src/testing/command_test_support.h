// Helpers of the native command tests: a shell with windows that records what it is asked to
// do, a framework state with only what the commands touch, and running a command's task to
// its end on a private io_context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "admin/admin_context.h"
#include "console/src/commands/admin_requests.h"
#include "console/src/shell/shell.h"
#include "console/src/state/framework_state.h"
#include "core/async/cancellation.h"
#include "host/logs.h"
#include "store/store.h"
#include "testing/scoped.h"

namespace velkor::test {

// A shell whose windows are those named at construction. Records emitted events and window
// operations ("show main focus", "show float", "hide float", "menu float f_show,f_hide,,f_quit",
// "tray <text>", "exit <code>").
class WindowShell final : public console::Shell {
 public:
  explicit WindowShell(std::set<std::string, std::less<>> windows = {})
      : windows_(std::move(windows)) {}

  void emit(std::string_view event, const nlohmann::json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
    }
    if (on_emit) on_emit(event, payload);
  }
  void show_window(std::string_view label, bool focus) override {
    record(std::string("show ") + std::string(label) + (focus ? " focus" : ""));
    std::lock_guard lock(mutex_);
    if (windows_.contains(label)) visible_.insert(std::string(label));
  }
  void hide_window(std::string_view label) override {
    record("hide " + std::string(label));
    std::lock_guard lock(mutex_);
    visible_.erase(std::string(label));
  }
  void set_tray_status(std::string_view text) override { record("tray " + std::string(text)); }
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  void exit(int code) override { record("exit " + std::to_string(code)); }
  bool has_window(std::string_view label) override { return windows_.contains(label); }
  // A window shows once shown and until hidden.
  std::optional<bool> is_window_visible(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return std::nullopt;
    return visible_.contains(label);
  }
  std::expected<void, std::string> popup_menu(
      std::string_view label, std::span<const console::MenuEntry> entries) override {
    std::string op = "menu " + std::string(label) + " ";
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      op += (i ? "," : "") + entries[i].id;
      texts.push_back(entries[i].text);
    }
    {
      std::lock_guard lock(mutex_);
      texts_.insert(texts_.end(), texts.begin(), texts.end());
    }
    record(op);
    if (popup_error) return std::unexpected(*popup_error);
    return {};
  }

  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
  }
  std::vector<std::string> menu_texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

  std::optional<std::string> popup_error;  // set before use
  // Runs on the emitting thread after each event is recorded; set before use.
  std::function<void(std::string_view event, const nlohmann::json& payload)> on_emit;

 private:
  void record(std::string op) {
    std::lock_guard lock(mutex_);
    operations_.push_back(std::move(op));
  }

  std::set<std::string, std::less<>> windows_;
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> visible_;
  std::vector<Event> events_;
  std::vector<std::string> operations_;
  std::vector<std::string> texts_;
};

// A published state with a log hub and a real store in a temporary folder; the rest is empty.
struct SmallFramework {
  SmallFramework() {
    auto state = std::make_shared<console::FrameworkState>();
    state->shutdown = std::make_shared<const core::CancellationToken>();
    auto opened = store::open_store(dir.path() / "velkor.db");
    if (!opened) ADD_FAILURE() << opened.error().to_string();
    admin::AdminContext parts;
    parts.store = opened ? *opened : nullptr;
    parts.log_hub = std::make_shared<host::LogHub>();
    state->admin = std::make_shared<const admin::AdminContext>(std::move(parts));
    slot->set(std::move(state));
  }
  std::shared_ptr<const console::FrameworkState> state() const { return slot->get(); }

  velkor::test::TempDir dir;
  std::shared_ptr<console::FwSlot> slot = std::make_shared<console::FwSlot>();
};

// Runs `task` on a fresh io_context until nothing is left to do and gives its result.
template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return result.get();
}

}  // namespace velkor::test
