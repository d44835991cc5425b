// Inside the desktop shell's library only: the shell built on the toolkit, and the program's
// host table the library's code calls back through.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "console/src/shell/desktop/desktop_shell.h"
#include "console/src/shell/desktop/desktop_shell_entry.h"

namespace velkor::console {

// The host table of the program that called the entry; null before the first call.
const DesktopShellHost* desktop_shell_host();

// On the main thread: starts the toolkit, builds both windows and the tray. The error text
// when there is no display or something cannot be built.
core::Result<std::shared_ptr<DesktopShell>> create_gtk_desktop_shell(ShellContext context,
                                                                     DesktopShellOptions options);

}  // namespace velkor::console
