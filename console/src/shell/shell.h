// The shell the framework runs in: it shows events to the pages, owns the windows and the tray,
// opens links and ends the event loop. The desktop shell has windows; the headless shell has
// none and only logs what it is asked to show.
#pragma once

#include <condition_variable>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkor::console {

// Shell events the framework emits.
inline constexpr std::string_view kFwReadyEvent = "fw-ready";
inline constexpr std::string_view kFwErrorEvent = "fw-error";
inline constexpr std::string_view kAppsReadyEvent = "apps-ready";
inline constexpr std::string_view kBotsReadyEvent = "bots-ready";
// To the float window alone: its new position {x, y} after it moved.
inline constexpr std::string_view kFloatMovedEvent = "float-moved";

// Window labels.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kFloatWindow = "float";

// One entry of a pop-up menu: an item with its id and text, or a separator (both empty).
struct MenuEntry {
  std::string id;
  std::string text;
};

// Every operation may be called from any thread. Failures of window operations and of
// emitting are swallowed: the framework never depends on them.
class Shell {
 public:
  virtual ~Shell() = default;

  // Sends `event` with `payload` to every window.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

  // Window operations by label; a window that does not exist is left alone. show_window
  // un-minimizes the window and shows it, and with `focus` gives it the keyboard focus.
  virtual void show_window(std::string_view label, bool focus) = 0;
  virtual void hide_window(std::string_view label) = 0;

  // Whether the window `label` exists. A shell without windows has none.
  virtual bool has_window(std::string_view /*label*/) { return false; }

  // Whether the window `label` is shown; nullopt when it does not exist or cannot be asked.
  virtual std::optional<bool> is_window_visible(std::string_view /*label*/) {
    return std::nullopt;
  }

  // Pops `entries` up over the window `label` at the pointer. A click on an item reaches the
  // shell's menu handler with the item's id. The shell's error text when the menu cannot be
  // built or shown; a shell without windows has none to show it over.
  virtual std::expected<void, std::string> popup_menu(std::string_view /*label*/,
                                                      std::span<const MenuEntry> /*entries*/) {
    return std::unexpected(std::string("没有可弹出菜单的窗口"));
  }

  // The status line of the tray menu.
  virtual void set_tray_status(std::string_view text) = 0;

  // Opens a link in the system's browser or mail program; the error text when that fails.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;

  // Asks the event loop to end; the process then exits with `code` after the exit handling.
  virtual void exit(int code) = 0;
};

// The code a shell's exit() was first given, for the thread that waits for it.
class ExitCode {
 public:
  // Keeps `code` unless a code was set before, and wakes the waiting threads.
  void set(int code);
  // Blocks until set() is called and returns the first code given.
  int wait();

 private:
  std::mutex mutex_;
  std::condition_variable set_;
  std::optional<int> code_;
};

// The shell of a process without windows: logs the events (INFO "界面事件" with the fields
// event and payload, target velkor_console_lib), ignores window and tray operations, logs links
// instead of opening them, and lets the main thread wait for exit(). A failed start-up
// ("fw-error") leaves nothing to run or show, so emitting it also asks for exit(1).
class HeadlessShell final : public Shell {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void show_window(std::string_view, bool) override {}
  void hide_window(std::string_view) override {}
  void set_tray_status(std::string_view) override {}
  std::expected<void, std::string> open_url(std::string_view url) override;
  void exit(int code) override;

  // Blocks until exit() is called and returns its code (the first one given).
  int wait_for_exit();

 private:
  ExitCode exit_code_;
};

}  // namespace velkor::console
