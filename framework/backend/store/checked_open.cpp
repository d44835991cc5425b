#include "store/checked_open.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errno_text.h"
#include "os/own_entry.h"

namespace velkor::store {

// Every file SQLite opens is checked through the descriptor it opened, so that the database,
// its -wal, -shm and -journal files are used only when they are the program's own
// (os::not_own_file), whatever stood at their names before start-up cleaned the folder or came
// there after. SQLite gives no public way to its descriptors, but its unix VFS lets a program
// put its own function in place of the open() it calls for every file (xSetSystemCall): the
// check runs on the very descriptor SQLite then uses, so no file can be swapped in between the
// check and the use. A folder passes (SQLite opens the database's folder to sync it), and so does
// a device under /dev (its source of random bytes; no other account can make a device). A refused
// file fails the open with EACCES, and SQLite with SQLITE_CANTOPEN; the reason stays for the
// thread (t_refused_open) to go into the store's error.
namespace {

using OpenCall = int (*)(const char*, int, int);
OpenCall g_system_open = nullptr;
thread_local std::string t_refused_open;

int checked_open(const char* path, int flags, int mode) {
  // Non-blocking, so that a FIFO at the name returns at once (the check refuses it); the flag
  // goes once the file passed.
  const int fd = g_system_open(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) t_refused_open = fmt::format("{}: 是符号链接，不跟随", path);
    errno = error;
    return fd;
  }
  struct stat info {};
  std::optional<std::string> refused;
  if (::fstat(fd, &info) != 0) {
    refused = core::errno_text(path, errno);
  } else if (!S_ISDIR(info.st_mode) &&
             !(S_ISCHR(info.st_mode) && std::string_view(path).starts_with("/dev/"))) {
    refused = os::not_own_file(path, info);
  }
  if (const int now = ::fcntl(fd, F_GETFL);
      !refused && (flags & O_NONBLOCK) == 0 &&
      (now < 0 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) != 0)) {
    refused = core::errno_text(path, errno);
  }
  if (!refused) return fd;
  t_refused_open = std::move(*refused);
  ::close(fd);
  errno = EACCES;
  return -1;
}

}  // namespace

void check_every_open() {
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
  if (unix_vfs == nullptr || unix_vfs->iVersion < 3 || unix_vfs->xGetSystemCall == nullptr) return;
  g_system_open = reinterpret_cast<OpenCall>(unix_vfs->xGetSystemCall(unix_vfs, "open"));
  if (g_system_open == nullptr) return;
  (void)unix_vfs->xSetSystemCall(unix_vfs, "open",
                                 reinterpret_cast<sqlite3_syscall_ptr>(&checked_open));
}

std::string take_refused_open() { return std::exchange(t_refused_open, {}); }

}  // namespace velkor::store
