// The program's side of the desktop shell's library: finding it, opening it, calling its entry.
#include <fmt/format.h>

#include <system_error>

#include "console/src/commands.h"
#include "console/src/desktop_shell.h"
#include "console/src/desktop_shell_entry.h"
#include "console/src/location.h"
#include "os/shared_library.h"

namespace velkor::console {
namespace {

namespace fs = std::filesystem;

// Adapts open_url_native's result to the plain expected<void, string> shape the host table uses:
// the error text passes through unchanged and any success value is dropped.
std::expected<void, std::string> open_url_for_shell(std::string_view url) {
  auto opened = open_url_native({.url = std::string(url)});
  if (!opened) return std::unexpected(std::move(opened.error()));
  return {};
}

// Host callbacks handed to the library with every request. It is a namespace-scope constant, so
// the pointer create puts in the request stays valid for the whole process.
const DesktopShellHost kHost{
    .log_enabled = &log::enabled,
    .log_emit = &log::emit,
    .open_url = &open_url_for_shell,
};

}  // namespace

// Candidates in search order: beside the executable, then ../lib/velkor next to its folder,
// normalized. For example, /opt/x/bin/velkor gives /opt/x/bin/<name>, then
// /opt/x/lib/velkor/<name>.
std::vector<std::filesystem::path> desktop_shell_library_paths(
    const std::filesystem::path& executable) {
  const fs::path folder = executable.parent_path();
  const fs::path name(kDesktopShellLibraryName);
  return {folder / name, (folder / ".." / "lib" / "velkor" / name).lexically_normal()};
}

std::expected<DesktopShellLibrary, std::string> DesktopShellLibrary::open() {
  auto exe = running_executable();
  if (!exe) return std::unexpected(fmt::format("桌面界面库无法加载: {}", exe.error()));
  const auto paths = desktop_shell_library_paths(*exe);
  // Starts as the first candidate, so when no candidate exists the load error names the first
  // place looked in.
  fs::path chosen = paths.front();
  for (const auto& path : paths) {
    // An error from exists, such as a folder that cannot be read, counts as not found, and the
    // search moves on to the next candidate.
    std::error_code ec;
    if (fs::exists(path, ec)) {
      chosen = path;
      break;
    }
  }
  // Without any file dlopen still gives the system's text for the first place looked in.
  auto library = os::load_library_quiet(chosen.string());
  if (!library) {
    return std::unexpected(
        fmt::format("桌面界面库无法加载（{}）: {}", chosen.string(), library.error()));
  }
  // A library without the entry symbol is reported as a different version of the program.
  auto entry = os::lookup_symbol(*library, std::string(kDesktopShellEntrySymbol));
  if (!entry) {
    return std::unexpected(
        fmt::format("桌面界面库 {} 与本程序不是同一版本: {}", chosen.string(), entry.error()));
  }
  // The toolkit cannot be unloaded: the library stays for the life of the process.
  library->release();
  // Only the raw symbol address is kept; create casts it back to DesktopShellEntry on each call.
  DesktopShellLibrary opened;
  opened.entry_ = *entry;
  return opened;
}

std::expected<std::shared_ptr<DesktopShell>, std::string> DesktopShellLibrary::create(
    ShellContext context, DesktopShellOptions options) const {
  // The entry fills in the request itself. On a 0 return, create hands back request.result as the
  // shell.
  DesktopShellRequest request{.layout = kDesktopShellLayout,
                              .host = &kHost,
                              .context = std::move(context),
                              .options = std::move(options)};
  // Every nonzero return from the entry is reported as a version mismatch, whatever its cause.
  if (reinterpret_cast<DesktopShellEntry>(entry_)(&request) != 0) {
    return std::unexpected(std::string("桌面界面库与本程序不是同一版本"));
  }
  return std::move(request.result);
}

}  // namespace velkor::console
