// The program's own shell context: its identity, the pages' permissions, the embedded page
// table and the default icon. Apart from shell_context.cpp, whose helpers the desktop shell's
// library carries without the page table.
#include <array>
#include <cstdint>
#include <string_view>

#include "console/src/shell/shell_context.h"
#include "core/version.h"

namespace velkor::console {
namespace {

constexpr std::uint8_t kDefaultIconPixels[] = {
#include "console/src/shell/icons/default_icon.inc"
};
static_assert(sizeof(kDefaultIconPixels) == 32 * 32 * 4);

constexpr std::array<std::string_view, 22> kWindowPermissions = {
    "app:name",
    "app:version",
    "app:exit",
    "event:listen",
    "event:unlisten",
    "window:position",
    "window:size",
    "window:current_monitor",
    "window:is_maximized",
    "window:is_minimized",
    "window:is_focused",
    "window:is_visible",
    "window:close",
    "window:maximize",
    "window:minimize",
    "window:unmaximize",
    "window:toggle_maximize",
    "window:show",
    "window:start_dragging",
    "window:set_position",
    "opener:open_url",
    "dialog:open",
};

}  // namespace

std::expected<ShellContext, std::string> build_shell_context() {
  auto version = parse_semantic_version(core::kFrameworkVersion);
  if (!version) return std::unexpected(version.error());
  ShellContext context;
  context.product_name = "VelkorBot";
  context.version = std::move(*version);
  context.identifier = "com.velkorbot.console";
  context.package_name = "velkor-console";
  context.package_description = "The VelkorBot console: the operator's window onto the framework.";
  context.content_security_policy = std::string(kContentSecurityPolicy);
  context.window_permissions.assign(kWindowPermissions.begin(), kWindowPermissions.end());
  context.assets = embedded_assets();
  context.default_icon = WindowIcon{32, 32, kDefaultIconPixels};
  return context;
}

}  // namespace velkor::console
