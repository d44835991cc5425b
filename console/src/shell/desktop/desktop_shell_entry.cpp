// The library's side of the seam: its entry, and the logging calls of its code, which go to the
// program's logger through the host table (the library carries no logger of its own).
#include "console/src/shell/desktop/desktop_shell_entry.h"

#include <atomic>
#include <exception>

#include "console/src/shell/desktop/desktop_shell_gtk.h"

namespace velkor {
namespace console {
namespace {

std::atomic<const DesktopShellHost*> g_host{nullptr};

}  // namespace

const DesktopShellHost* desktop_shell_host() { return g_host.load(std::memory_order_acquire); }

}  // namespace console

namespace log {

bool enabled(Level level, std::string_view target) {
  const auto* host = console::desktop_shell_host();
  return host != nullptr && host->log_enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (const auto* host = console::desktop_shell_host()) {
    host->log_emit(level, target, message, fields);
  }
}

}  // namespace log
}  // namespace velkor

extern "C" __attribute__((visibility("default"))) int velkor_desktop_shell_create_v1(
    velkor::console::DesktopShellRequest* request) {
  using velkor::console::kDesktopShellLayout;
  // Built apart from the program: nothing but the layout can be read, nothing is written.
  if (request->layout != kDesktopShellLayout || request->host == nullptr) return 1;
  velkor::console::g_host.store(request->host, std::memory_order_release);
  try {
    request->result = velkor::console::create_gtk_desktop_shell(std::move(request->context),
                                                                std::move(request->options));
  } catch (const std::exception& e) {
    request->result =
        std::unexpected(velkor::core::Error::failed(std::string("桌面界面创建失败: ") + e.what()));
  } catch (...) {
    request->result = std::unexpected(velkor::core::Error::failed("桌面界面创建失败"));
  }
  return 0;
}
