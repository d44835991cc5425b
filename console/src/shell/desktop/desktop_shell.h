// The desktop shell: the console's two windows and the tray, with GTK 3, WebKit2GTK and the
// application indicator. The toolkit lives in a library of its own (libvelkor_desktop_shell.so),
// carried inside the program, that the program opens only when a desktop window is asked for
// (DesktopShellLibrary below), so a program without windows never maps the toolkit. No toolkit
// header reaches the includers of this file.
//
// - The window "main" (index.html, "VelkorBot", 1240 x 800, at least 980 x 640, resizable,
//   undecorated, background #0B0F17, shown at creation) and the window "float" (float.html,
//   "Velkor 悬浮窗", 160 x 52, fixed size, undecorated, transparent, kept above, no task bar
//   entry, hidden at creation). A window opens no larger than the work area of the primary
//   monitor (window_size.h), its minimum size shrunk likewise. A close request on "main" is
//   refused and hides it; when no status-notifier host runs at that moment (no tray to bring it
//   back), the shell then logs kClosedWithoutTray and exits with 0 as exit(0) does. "float" has
//   no close handler.
// - Pages come from the embedded asset table through the scheme velkor://app/<key>, HTML with the
//   content security policy; a webview never leaves that origin (other navigations and new
//   windows are refused). The shell's global object (desktop_shell_bridge.h) is injected at
//   document start into the top frame only.
// - Apps' settings panels: panel.open(html) keeps the document (panel_documents.h) and answers
//   "/__shell/panel/<id>"; the scheme serves it there as it is, without the bridge, under
//   kPanelContentSecurityPolicy; panel.close(address) forgets it. The console pages' policy
//   allows that path, and nothing else, as a frame source.
// - dialog.open(options): the native file dialog of the icon picker, answering the chosen path or
//   null. Commands reach the dispatcher as script messages and
//   are answered through the message's reply; events are delivered by evaluating script.
// - The tray: an application indicator with the menu of tray.h (tooltip "VelkorBot"); clicks go
//   to the tray handler. Where no status-notifier host runs, the shell still starts
//   (tray_host_present() tells).
// - The webviews keep their data in the folder given (root/cache/webview).
//
// Every Shell operation may be called from any thread: it is carried out on the main thread,
// the one that created the shell and runs run().
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/src/shell/shell.h"
#include "console/src/shell/shell_context.h"
#include "console/src/shell/web/web_shell.h"
#include "core/error.h"

namespace velkor::console {

// The warning the program logs once when no status-notifier host is running.
inline constexpr std::string_view kNoTrayHostWarning =
    "未找到系统托盘服务（StatusNotifierWatcher），托盘图标不会显示，程序照常运行";

// What the program logs when the main window is closed while no tray can be seen: it then ends
// as on a stop signal, since nothing would bring the window back.
inline constexpr std::string_view kClosedWithoutTray = "主窗口已关闭，系统托盘不可用，程序退出";

// What the program says (on the standard error stream, then WARN in the log with the field
// error) when a desktop window was to open by default but the desktop shell's library could not
// be opened: the console opens in the browser instead.
inline constexpr std::string_view kDesktopShellFallbackWarning =
    "桌面界面库无法加载，控制台改在浏览器中打开";

// Why the tray cannot be built: the application has no default window icon. The one failure of
// the desktop shell's creation whose kind is kNotFound; the program stops with its text as it is
// (desktop_failure_text).
inline constexpr std::string_view kMissingWindowIcon = "窗口图标缺失";

// What the program says on the standard error stream when the desktop shell cannot be built
// (it then ends with 101): the missing window icon (kNotFound) with its text as it is, any other
// failure with its text after "VelkorBot 运行失败: ".
inline std::string desktop_failure_text(const core::Error& error) {
  if (error.is(core::ErrorKind::kNotFound)) return error.text();
  return "VelkorBot 运行失败: " + error.text();
}

// The icon picker's native file dialog ("dialog:open"): the files it lets the operator choose.
inline constexpr std::array<std::string_view, 6> kIconFileExtensions = {"png", "jpg",  "jpeg",
                                                                        "gif", "webp", "svg"};
inline constexpr std::size_t kIconFileLimit = 512 * 1024;

struct DesktopShellOptions {
  std::filesystem::path webview_data;  // the webviews' data folder
  std::filesystem::path icon_folder;   // where the tray icon's image is written
  CommandDispatcher dispatch;          // the pages' native commands
  // Clicks on the tray menu's items and on the items of pop-up menus, with the item's id; on
  // the main thread.
  std::function<void(std::string_view id)> on_tray_menu = nullptr;
  std::function<void(std::string_view id)> on_menu = nullptr;
};

class DesktopShell : public Shell {
 public:
  // Whether a status-notifier host was running when the tray was built (without one, the tray
  // icon is not seen; the caller says so once logging is set up).
  virtual bool tray_host_present() const = 0;

  // On the main thread: runs the event loop until exit() and returns its code (the first one
  // given). Returns at once when exit() came first.
  virtual int run() = 0;
};

// The desktop shell's library, opened.
class DesktopShellLibrary {
 public:
  // Opens the library the program carries (desktop_shell_image.h; a library file beside the
  // executable is never used) and finds its entry, once per process: the library then stays
  // mapped for the life of the process (the toolkit cannot be unloaded). The error names the
  // library and carries the system's text (dlerror: a library of the toolkit missing, for
  // example), or says the library is of another build.
  static std::expected<DesktopShellLibrary, std::string> open();

  // On the main thread: starts the toolkit, builds both windows and the tray. Fails with
  // kNotFound and kMissingWindowIcon when the application has no window icon; with kFailed and
  // its text when there is no display, something else cannot be built or the library is of
  // another build.
  core::Result<std::shared_ptr<DesktopShell>> create(ShellContext context,
                                                     DesktopShellOptions options) const;

 private:
  DesktopShellLibrary() = default;
  void* entry_ = nullptr;
};

}  // namespace velkor::console
