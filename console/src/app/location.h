// Where the program may run. It keeps all its data beside its executable, so it must live in an
// ordinary folder of its own that it can write to: not the filesystem root, not the desktop,
// not a system folder.
//
// Folders are compared component by component after lexical normalisation (no "." or ".."
// parts, no trailing separator), byte for byte: Linux names are case-sensitive, so /USR is not
// /usr. A candidate matches the folder itself and everything inside it; /usr-tools is not
// inside /usr.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/own_entry.h"

namespace velkor::console {

// The folders refused as system folders, each with everything inside it, in checking order.
inline constexpr std::array<std::string_view, 12> kSystemFolders = {
    "/usr",  "/bin",  "/sbin", "/lib", "/lib64", "/etc",
    "/boot", "/proc", "/sys",  "/dev", "/var",   "/opt"};

inline constexpr std::string_view kWriteProbeName = ".velkor-write-probe";

// The folders created beside the executable, in creation order.
inline constexpr std::array<std::string_view, 8> kProgramFolders = {
    "apps", "dev", "data", "logs", "db", "trust", "cache", "cache/webview"};

// What the desktop check reads from the environment: HOME and XDG_DESKTOP_DIR. Values that are
// not absolute paths are ignored.
struct LocationEnv {
  std::optional<std::string> home{};
  std::optional<std::string> xdg_desktop_dir{};

  static LocationEnv from_process();
};

// True when `candidate` is an absolute path and `folder` is that path or lies inside it.
bool path_is_within(const std::filesystem::path& folder, const std::filesystem::path& candidate);

// The program folder of the executable at `exe`, unless it is refused: no parent folder, the
// filesystem root, the desktop ($HOME/Desktop, $HOME/桌面, $XDG_DESKTOP_DIR) or a system
// folder. The desktops are compared as written and with their links resolved (the program
// folder likewise), so a desktop reached through a link is refused too. The error is the text
// shown to the user. Reads the disk only to resolve links; changes nothing on it.
std::expected<std::filesystem::path, std::string> check_program_location(
    const std::filesystem::path& exe, const LocationEnv& env);

// Refuses a program folder that another account can write (os::others_can_write: the others'
// write permission, or the group's for a group that has a member beside the program's accounts;
// the sticky bit does not help: new names can still be made there). The group write a private
// group gives, as umask 002 leaves a user's folders, is accepted. Whoever
// can write the folder can put files where the program later opens its own, or replace them.
// The error is the text shown to the user, with the command that fixes it:
// "程序目录可被其他用户写入：{root}\n\n请执行以下命令去掉其他用户的写权限后重新启动：\n
// chmod go-w {root quoted for the shell}". A folder whose mode cannot be read is left to the
// checks that follow.
std::expected<void, std::string> check_program_folder_writers(const std::filesystem::path& root);

// The text of a program folder that cannot be written to.
std::string unwritable_folder_text(const std::filesystem::path& root);

// Writes and deletes the write probe in `root`, then creates kProgramFolders in it, each with
// mode 0700 (existing ones are left as they are). What stands at the probe's name is removed
// first, a folder set aside (os::set_aside_at); what was not the program's own there is
// returned for the start-up to log with WARN. The error is the text shown to the user: a folder
// that cannot be written to (unwritable_folder_text), an entry at the probe's name that cannot
// be set aside ("无法处理程序目录中的条目：…"), or a folder that cannot be made.
std::expected<std::optional<os::SetAside>, std::string> prepare_program_folder(
    const std::filesystem::path& root);

// The path of the running executable, or the text shown when it cannot be found.
std::expected<std::filesystem::path, std::string> running_executable();

// Records the program folder once per process (later calls change nothing).
void record_app_root(const std::filesystem::path& root);
// The recorded program folder, or "." before one is recorded.
std::filesystem::path app_root_dir();

// Writes `text` to the standard error stream and ends the process with exit code 1.
[[noreturn]] void exit_with_location_error(std::string_view text);

}  // namespace velkor::console
