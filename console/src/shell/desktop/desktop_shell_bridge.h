// The script the desktop shell injects at document start into the top frame of every page of
// its own scheme: it defines the shell's global object, __VELKOR_SHELL__, before any page script
// runs. Commands and window operations go to the shell as script messages with a reply; events
// arrive through a function the shell calls by evaluating script in the page.
#pragma once

#include <string>
#include <string_view>

#include "console/src/shell/shell_context.h"

namespace velkor::console {

// The scheme and host the desktop shell serves the embedded pages from: velkor://app/<key>.
inline constexpr std::string_view kDesktopScheme = "velkor";
inline constexpr std::string_view kDesktopOrigin = "velkor://app";
// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kDesktopMessageHandler = "velkor";
// The function the shell calls with (event, payload) to deliver an event to a page.
inline constexpr std::string_view kDesktopEventReceiver = "__velkorShellEvent";

// The bridge of the window `label` ("main" or "float"). A message is {kind: "invoke", command,
// args}, {kind: "window", op, args}, {kind: "panel", op: "open", html} or {kind: "panel", op:
// "close", address}, {kind: "dialog", op: "open", options}, ...; its reply is {ok: value} or
// {err: text}. Every message carries `key`, the window's secret, which only this script knows:
// the shell refuses a message without it (a page's frames see the raw message handler too, but
// not the top frame's script). Only the operations of the context's permission set exist on the
// object; its `windows` is true (the pages have windows of their own to minimise, maximise and
// close). A start-up outcome ("fw-ready" or "fw-error") that arrived before a page listened for
// it is handed to the listener when it registers.
std::string desktop_shell_bridge_script(std::string_view label, const ShellContext& context,
                                        std::string_view key);

}  // namespace velkor::console
