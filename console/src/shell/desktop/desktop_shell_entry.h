// The one entry point of the desktop shell's library (libvelkor_desktop_shell.so), between the
// program, which opens the library with dlopen only when a desktop window is asked for, and the
// library, which alone links the toolkit (GTK, WebKitGTK, the application indicator).
//
// The seam passes C++ objects, so the program and the library must come from the same build:
// the entry's symbol carries the interface version, and the request carries a fingerprint of
// the layouts it passes; the library refuses a request whose fingerprint differs from its own.
// Change either whenever a type that crosses here changes.
//
// The library takes nothing from the program but what the host table gives it: its log records
// go to the program's logger, and links are opened by the program's opener.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "console/src/shell/desktop/desktop_shell.h"
#include "core/error.h"
#include "core/log.h"

namespace velkor::console {

inline constexpr std::string_view kDesktopShellLibraryName = "libvelkor_desktop_shell.so";
inline constexpr std::string_view kDesktopShellEntrySymbol = "velkor_desktop_shell_create_v1";

// What the library calls back into the program for. Every member is set; the table lives for
// the rest of the process.
struct DesktopShellHost {
  bool (*log_enabled)(log::Level level, std::string_view target);
  void (*log_emit)(log::Level level, std::string_view target, std::string_view message,
                   std::initializer_list<log::Field> fields);
  // Opens a link in the system's browser or mail program after its checks; the error text.
  std::expected<void, std::string> (*open_url)(std::string_view url);
};

// The sizes of the types that cross the seam, as the side that compiled this file sees them.
inline constexpr std::size_t kDesktopShellLayout =
    sizeof(DesktopShellHost) ^ (sizeof(ShellContext) << 8) ^ (sizeof(DesktopShellOptions) << 16) ^
    (sizeof(core::Result<std::shared_ptr<DesktopShell>>) << 24) ^ (sizeof(log::Field) << 32);

// One call of the entry. The program fills every member but `result`; the entry moves the
// context and options out, sets `result` to the shell or to the failure (its kind as create()
// in desktop_shell.h gives it) and returns 0. A
// request whose layout differs from the library's is left untouched and the entry returns 1.
// On the thread that then runs the shell's loop (the main thread).
struct DesktopShellRequest {
  std::size_t layout = kDesktopShellLayout;
  const DesktopShellHost* host = nullptr;
  ShellContext context;
  DesktopShellOptions options;
  core::Result<std::shared_ptr<DesktopShell>> result =
      std::unexpected(core::Error::failed("桌面界面库没有作答"));
};

using DesktopShellEntry = int (*)(DesktopShellRequest* request);

}  // namespace velkor::console
