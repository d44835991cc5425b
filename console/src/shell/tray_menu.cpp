/*
 * Holds the tray menu as one fixed table of five entries in static storage, handed out as a span
 * that callers may keep for the life of the program.
 */
#include "console/src/shell/tray_menu.h"

#include <array>

namespace velkor::console {
namespace {

constexpr std::array<TrayMenuItem, 5> kTrayMenu = {{
    {"show", TrayMenuItem::Kind::kItem, "显示主窗口", true},
    {"status", TrayMenuItem::Kind::kItem, kTrayStartingText, false},
    {"float", TrayMenuItem::Kind::kCheck, "悬浮窗", true},
    {"", TrayMenuItem::Kind::kSeparator, "", true},
    {"quit", TrayMenuItem::Kind::kItem, "退出", true},
}};

}  // namespace

std::span<const TrayMenuItem> tray_menu_items() { return kTrayMenu; }

}  // namespace velkor::console
