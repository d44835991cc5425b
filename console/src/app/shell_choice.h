// Which shell the program runs in: the desktop shell (windows and tray), the web shell (the
// console served to a browser on this machine) or none (headless).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkor::console {

enum class ShellKind { kDesktop, kWeb, kNone };

// Whether this build carries the desktop shell (built when the toolkit was found).
#ifdef VELKOR_DESKTOP_SHELL
inline constexpr bool kDesktopShellBuilt = true;
#else
inline constexpr bool kDesktopShellBuilt = false;
#endif

struct ShellChoiceError {
  std::string text;  // for the standard error stream
  int exit_code;     // 2 for a command line that cannot be read, 1 for a shell not built
};

// The shell named by the command line (the arguments after the program's name):
// "--shell web|desktop|none" or "--shell=...". Without it: desktop when the desktop shell is
// built and a display is present, else web. Unknown arguments, a desktop shell this build does
// not carry and a desktop shell without a display are errors.
std::expected<ShellKind, ShellChoiceError> choose_shell(std::span<const std::string_view> args,
                                                        bool desktop_built, bool display_present);

// The answer to "--help" (the usage: each option and environment variable, one line each) or
// "--version" (the program's name and version), for the standard output; nothing for any other
// command line. Either one anywhere on the line is answered, and the program then exits with 0.
std::optional<std::string> help_or_version(std::span<const std::string_view> args);

// True when DISPLAY or WAYLAND_DISPLAY is set and not empty.
bool display_present();

}  // namespace velkor::console
