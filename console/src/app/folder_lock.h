// One running copy per program folder. Two copies in one folder would connect the same bots
// and load the same apps, so every event would be handled twice: the program takes an
// exclusive lock on a file in its folder before it opens anything else there, and holds it
// until the process ends.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "os/own_entry.h"

namespace velkor::console {

// The lock file in the program folder; it stays there between runs (only the lock matters).
inline constexpr std::string_view kFolderLockName = ".velkor.lock";

// A held lock on a program folder; the lock ends when the object goes (or with the process).
// Move-only.
class FolderLock {
 public:
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&&) = delete;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // What taking the lock set aside or deleted that was not the program's own (a folder at the
  // lock file's name, another account's file or link there), for the start-up to log with WARN.
  const std::vector<os::SetAside>& set_aside() const { return set_aside_; }

 private:
  friend core::Result<FolderLock> lock_program_folder(const std::filesystem::path& root);
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;  // the open lock file (close-on-exec, so spawned programs do not keep the lock)
  std::vector<os::SetAside> set_aside_;
};

// Takes the lock of `root` without waiting. Creates the lock file when it is missing; changes
// nothing else but a lock file that another user could hold. Only a regular file of this user
// with one name and no permission for others (the group's bits count only for a group that is
// not private, os::group_is_private) counts: anything else at the lock file's name (a file an
// older version created with mode 0644, which anyone may open read-only and lock, a link,
// another user's file, a file with a second name) is replaced by a new private file and
// deleted, even while someone holds a lock on it; a folder there is set aside
// (os::set_aside_at). What was not the program's own is in FolderLock::set_aside. The lock
// counts once the name still leads to the locked file, so two copies replacing the same file at
// once end with one lock. The error's text is shown to the user and names the folder. kBusy:
// another process holds the folder, or other copies starting at the same moment keep swapping
// their lock files in (the copy gives up rather than take a file another holds off the name),
// "VelkorBot 已在此目录运行：{root}\n\n同一目录只能运行一份程序，请先停止正在运行的那一份。".
// kFailed: a folder without the lock file that cannot be written to gives the text of a folder
// that cannot be written to (unwritable_folder_text); a folder at the name that cannot be set
// aside gives cleaning_failure_text; a file that cannot be locked or replaced otherwise gives
// "程序目录无法加锁：{root}（{system error}）".
core::Result<FolderLock> lock_program_folder(const std::filesystem::path& root);

// Writes `text` to the standard error stream and ends the process with exit code 1.
[[noreturn]] void exit_as_second_copy(std::string_view text);

}  // namespace velkor::console
