// The program's side of the desktop shell's library: opening the copy the program carries
// (desktop_shell_image.h), calling its entry.
#include <fmt/format.h>

#include <mutex>

#include "console/src/shell/open_url.h"
#include "console/src/shell/desktop/desktop_shell.h"
#include "console/src/shell/desktop/desktop_shell_entry.h"
#include "console/src/shell/desktop/desktop_shell_image.h"
#include "os/shared_library.h"

namespace velkor::console {
namespace {

std::expected<void, std::string> open_url_for_shell(std::string_view url) {
  auto opened = open_url_native({.url = std::string(url)});
  if (!opened) return std::unexpected(std::move(opened.error()));
  return {};
}

const DesktopShellHost kHost{
    .log_enabled = &log::enabled,
    .log_emit = &log::emit,
    .open_url = &open_url_for_shell,
};

}  // namespace

std::expected<DesktopShellLibrary, std::string> DesktopShellLibrary::open() {
  // Once per process: the toolkit cannot be unloaded, so the library stays mapped for the life of
  // the process, and every later caller gets the copy opened first.
  static std::mutex mutex;
  static void* entry = nullptr;
  std::lock_guard lock(mutex);
  if (entry == nullptr) {
    auto library = load_library_image(desktop_shell_image(), kDesktopShellLibraryName);
    if (!library) {
      return std::unexpected(
          fmt::format("桌面界面库无法加载（{}）: {}", kDesktopShellLibraryName, library.error()));
    }
    auto found = os::lookup_symbol(*library, std::string(kDesktopShellEntrySymbol));
    if (!found) {
      return std::unexpected(fmt::format("桌面界面库 {} 与本程序不是同一版本: {}",
                                         kDesktopShellLibraryName, found.error()));
    }
    library->release();
    entry = *found;
  }
  DesktopShellLibrary opened;
  opened.entry_ = entry;
  return opened;
}

core::Result<std::shared_ptr<DesktopShell>> DesktopShellLibrary::create(
    ShellContext context, DesktopShellOptions options) const {
  DesktopShellRequest request{.layout = kDesktopShellLayout,
                              .host = &kHost,
                              .context = std::move(context),
                              .options = std::move(options)};
  if (reinterpret_cast<DesktopShellEntry>(entry_)(&request) != 0) {
    return std::unexpected(core::Error::failed("桌面界面库与本程序不是同一版本"));
  }
  return std::move(request.result);
}

}  // namespace velkor::console
