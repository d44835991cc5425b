// The items of the desktop shell's tray menu and its tooltip: what the tray shows, apart from
// what a click does (tray.h), so the desktop shell's library needs nothing else of the program.
#pragma once

#include <span>
#include <string_view>

namespace velkor::console {

// The status line until the first overview arrives, and for good when start-up failed.
inline constexpr std::string_view kTrayStartingText = "框架初始化中…";
inline constexpr std::string_view kTrayTooltip = "VelkorBot";

struct TrayMenuItem {
  enum class Kind { kItem, kCheck, kSeparator };
  std::string_view id;  // empty for the separator
  Kind kind;
  std::string_view text;
  bool enabled;
};

// In menu order: "显示主窗口" (show), the status line (status, disabled), the check item "悬浮窗"
// (float, unchecked at creation; the program never sets its mark), a separator, "退出" (quit).
std::span<const TrayMenuItem> tray_menu_items();

}  // namespace velkor::console
