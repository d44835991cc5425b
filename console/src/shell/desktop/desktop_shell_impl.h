// Inside the desktop shell's library only: the shell object on the toolkit and its state
// (Impl), shared by the files that build the windows and the tray, serve the scheme and answer
// the pages' messages. Everything Impl does to windows happens on the main thread.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "console/src/shell/desktop/desktop_shell_gtk.h"
#include "console/src/shell/panel_documents.h"

namespace velkor::console {
namespace desktop_shell_detail {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTarget = "velkor_console_lib";

// Runs `work` on the main thread: at once when called there, else queued to its loop (never
// run on the calling thread, even while the loop is not running).
void on_main(std::function<void()> work);

std::string dump(const json& value);

// Links go to the program's opener, which checks them first.
std::expected<void, std::string> open_link(std::string_view url);

// How a window opens.
struct WindowLook {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width;
  int height;
  std::optional<std::pair<int, int>> min_size;
  bool resizable;
  bool visible;
  bool transparent;
  bool always_on_top;
  bool task_bar;
  std::optional<GdkRGBA> background;
};

}  // namespace desktop_shell_detail

using desktop_shell_detail::json;
using desktop_shell_detail::WindowLook;

// The shell on the toolkit; what it does to windows happens on the main thread (Impl).
class GtkDesktopShell final : public DesktopShell {
 public:
  struct Impl;
  explicit GtkDesktopShell(std::shared_ptr<Impl> impl);
  ~GtkDesktopShell() override;
  GtkDesktopShell(const GtkDesktopShell&) = delete;
  GtkDesktopShell& operator=(const GtkDesktopShell&) = delete;

  bool tray_host_present() const override;
  int run() override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void show_window(std::string_view label, bool focus) override;
  void hide_window(std::string_view label) override;
  bool has_window(std::string_view label) override;
  std::optional<bool> is_window_visible(std::string_view label) override;
  std::expected<void, std::string> popup_menu(std::string_view label,
                                              std::span<const MenuEntry> entries) override;
  void set_tray_status(std::string_view text) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  void exit(int code) override;

 private:
  std::shared_ptr<Impl> impl_;
};

struct GtkDesktopShell::Impl : std::enable_shared_from_this<Impl> {
  Impl(ShellContext context, DesktopShellOptions options)
      : context(std::move(context)), options(std::move(options)) {}

  struct Window {
    std::string label;
    std::string key;              // the secret the window's bridge sends with every message
    GtkWidget* window = nullptr;  // null once destroyed
    WebKitWebView* view = nullptr;
    bool loaded = false;                          // the first page load finished: events reach it
    std::optional<std::pair<int, int>> reported;  // the float window's last reported position
  };

  const ShellContext context;
  const DesktopShellOptions options;
  PanelDocuments panels;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, Window, std::less<>> windows;  // main thread only
  AppIndicator* indicator = nullptr;
  bool tray_host = false;
  GtkWidget* status_item = nullptr;

  std::mutex mutex;  // guards what follows
  std::optional<int> exit_code;
  bool loop_running = false;
  std::optional<std::pair<std::string, json>> startup_outcome;

  // ---- building (main thread)

  // Fail as create() in desktop_shell.h says: kNotFound for the missing window icon alone.
  core::Result<void> build();
  core::Result<void> build_window(const WindowLook& look);
  core::Result<void> build_tray();
  static bool status_notifier_host_running();

  // Ends the run with `code` (the first code given stays) as GtkDesktopShell::exit does; from
  // any thread.
  void request_exit(int code);
  void add_icon_folder_to_theme() const;

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() || it->second.window == nullptr ? nullptr : &it->second;
  }

  // ---- pages (main thread)

  static void serve_asset(WebKitURISchemeRequest* request, gpointer data);
  void deliver(Window& w, std::string_view event, const json& payload);
  void on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  // The messages of each "kind": each answers `reply` (in the script context `js`) once.
  void on_invoke(Window& w, const json& message, WebKitScriptMessageReply* reply, JSCContext* js);
  void on_window(Window& w, const json& message, WebKitScriptMessageReply* reply, JSCContext* js);
  void on_open_url(Window& w, const json& message, WebKitScriptMessageReply* reply, JSCContext* js);
  void on_panel(Window& w, const json& message, WebKitScriptMessageReply* reply, JSCContext* js);
  void on_dialog(Window& w, const json& message, WebKitScriptMessageReply* reply, JSCContext* js);
  void on_exit(Window& w, const json& message, WebKitScriptMessageReply* reply, JSCContext* js);
  json window_operation(Window& w, const std::string& op, const json& args, bool& ok);
  bool granted(std::string_view permission) const {
    return std::find(context.window_permissions.begin(), context.window_permissions.end(),
                     permission) != context.window_permissions.end();
  }
  void open_file_dialog(Window& w, const json& options, WebKitScriptMessageReply* reply,
                        JSCContext* js);
};

}  // namespace velkor::console
