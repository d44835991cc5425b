// The script the console web shell puts first into every HTML page it serves: it defines the
// shell's global object, __VELKOR_SHELL__, before any page script runs, and only in a top-level
// document of the shell's own origins (frames and other origins never get it).
#pragma once

#include <span>
#include <string>

#include "console/src/shell/shell_context.h"

namespace velkor::console {

// The bridge for pages served from `origins` ("http://127.0.0.1:<port>", ...): command
// invocation over POST /__shell/invoke, events from /__shell/events, the window operations of
// the context's permission set as a browser tab does them, the application's name and version,
// and opening links in a new tab.
std::string web_shell_bridge_script(std::span<const std::string> origins,
                                    const ShellContext& context);

}  // namespace velkor::console
