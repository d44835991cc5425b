#include "console/src/app/folder_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "console/src/app/location.h"
#include "console/src/app/private_files.h"
#include "os/unique_fd.h"

namespace velkor::console {

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), set_aside_(std::move(other.set_aside_)) {}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// A lock file only this user can open: a regular file of this user with one name and no
// permission for anyone else. Another user who could open the file (read-only is enough for
// flock) could hold the lock and keep every start out.
bool private_lock_file(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1 &&
         (info.st_mode & S_IRWXO) == 0 &&
         ((info.st_mode & S_IRWXG) == 0 || os::group_is_private(info.st_gid));
}

// Why `info`, what came out of the lock file's name, was not the program's own, or none.
std::optional<std::string> foreign_lock_file(const struct stat& info) {
  if (auto why = os::foreign_entry_reason(info)) return why;
  if (!S_ISREG(info.st_mode)) return std::string(os::entry_kind_text(info.st_mode));
  return std::nullopt;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Another copy holds the folder, or is taking it at this very moment.
core::Error already_running(const std::filesystem::path& root) {
  return core::Error::busy(
      fmt::format("VelkorBot 已在此目录运行：{}\n\n同一目录只能运行一份程序，"
                  "请先停止正在运行的那一份。",
                  root.string()));
}

core::Error cannot_lock(const std::filesystem::path& root, int error) {
  return core::Error::failed(
      fmt::format("程序目录无法加锁：{}（{}）", root.string(),
                  std::error_code(error, std::generic_category()).message()));
}

// Sets the folder `info` describes, at the lock file's name in `root`, aside (a folder can be
// neither opened as the lock file nor replaced by one).
core::Result<os::SetAside> set_lock_folder_aside(const std::filesystem::path& root,
                                                 const struct stat& info) {
  const auto file = root / kFolderLockName;
  os::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(cannot_lock(root, errno));
  auto aside = os::set_aside_at(dir.get(), std::string(kFolderLockName), info.st_mode);
  if (!aside) {
    return std::unexpected(
        core::Error::failed(cleaning_failure_text({file, aside.error().message()})));
  }
  std::string reason =
      os::foreign_entry_reason(info).value_or(std::string(os::entry_kind_text(info.st_mode)));
  return os::SetAside{file, root / *aside, std::move(reason), info.st_uid};
}

// Puts a new private lock file, locked, at `file`'s name in place of what stands there (not a
// folder), which is deleted. The new file is swapped in with what was there in one step. A copy
// that swaps out another copy's private file (both saw the old file, and the other came first)
// swaps again until its own file comes back out, so that every copy deletes only its own file or
// one that is not private: however the swaps of several copies interleave, no file another copy
// holds locked leaves the name for good, and only the copy that took the old file out stays.
// The locked descriptor when the new file stays at the name, -1 when another's stays, or the
// errno value of a failure (EBUSY when other copies swapped their files in 64 times: the copy
// gives up rather than take a file another holds locked off the name). What was deleted and
// was not the program's own goes into `deleted`.
std::expected<int, int> replace_lock_file(const std::filesystem::path& file,
                                          std::vector<os::SetAside>& deleted) {
  auto fresh = file;
  fresh += fmt::format(".new-{}", ::getpid());
  const auto create = [&] {
    return ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  };
  int fd = create();
  if (fd < 0 && errno == EEXIST && ::unlink(fresh.c_str()) == 0) fd = create();  // a killed run's
  if (fd < 0) return std::unexpected(errno);
  struct stat own {};
  // The mode whatever the umask took away; nobody else can have opened the file to lock it.
  int error =
      ::fchmod(fd, 0600) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &own) == 0
          ? 0
          : errno;
  bool stays = false;
  bool swapped = false;
  int swaps = 0;
  for (; error == 0 && swaps < 64; ++swaps) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) != 0) {
      error = errno;
      break;
    }
    swapped = true;
    struct stat out {};
    if (::lstat(fresh.c_str(), &out) != 0) {
      error = errno;
      break;
    }
    if (same_file(out, own)) break;  // another copy's file is back at the name: it stays
    if (!private_lock_file(out)) {
      stays = true;  // the file that was to go came out: the new one stays
      break;
    }
    // Another copy's file came out: it goes back, and what stands at the name comes out.
  }
  if (error == 0 && swaps == 64) error = EBUSY;
  if (error == ENOENT && !swapped) {
    // Gone meanwhile: the new file takes the free name, unless another copy's came first.
    stays = ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0;
    error = stays || errno == EEXIST ? 0 : errno;
  } else if (error == EINVAL && !swapped) {
    // A filesystem that cannot swap two names.
    stays = ::rename(fresh.c_str(), file.c_str()) == 0;
    error = stays ? 0 : errno;
  }
  // What came out of the name, or the new file when it did not stay; never another copy's
  // private file, which the loop above put back.
  struct stat left {};
  if (::lstat(fresh.c_str(), &left) == 0 && (same_file(left, own) || !private_lock_file(left)) &&
      ::unlink(fresh.c_str()) == 0 && !same_file(left, own)) {
    if (auto why = foreign_lock_file(left)) {
      deleted.push_back({file, {}, std::move(*why), left.st_uid});
    }
  }
  if (error == 0 && stays) return fd;
  ::close(fd);
  if (error != 0) return std::unexpected(error);
  return -1;
}

}  // namespace

core::Result<FolderLock> lock_program_folder(const std::filesystem::path& root) {
  const auto file = root / kFolderLockName;
  std::vector<os::SetAside> set_aside;
  // Another copy replacing the file, or swapping it back, may move it between the open and
  // the check of the name: the next round sees the file that stays.
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    const int fd = ::open(file.c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    struct stat info {};
    if (fd < 0) {
      // A link, or a file that cannot be opened for writing, is replaced; a folder is set aside.
      if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT) {
          return std::unexpected(core::Error::failed(unwritable_folder_text(root)));
        }
        return std::unexpected(cannot_lock(root, errno));
      }
      if (S_ISDIR(info.st_mode)) {
        auto aside = set_lock_folder_aside(root, info);
        if (!aside) return std::unexpected(aside.error());
        set_aside.push_back(std::move(*aside));
        continue;
      }
    } else if (::fstat(fd, &info) != 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(cannot_lock(root, error));
    }
    if (fd < 0 || !private_lock_file(info)) {
      if (fd >= 0) ::close(fd);
      const auto replaced = replace_lock_file(file, set_aside);
      // Other copies kept swapping their files in: they are starting in this folder right now.
      if (!replaced && replaced.error() == EBUSY) return std::unexpected(already_running(root));
      if (!replaced) return std::unexpected(cannot_lock(root, replaced.error()));
      if (*replaced < 0) continue;  // another copy's file stays: the next round tries it
      FolderLock lock(*replaced);
      struct stat own {};
      struct stat named {};
      if (::fstat(*replaced, &own) == 0 && ::lstat(file.c_str(), &named) == 0 &&
          same_file(named, own)) {
        lock.set_aside_ = std::move(set_aside);
        return lock;
      }
      continue;
    }
    FolderLock lock(fd);
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) {
        return std::unexpected(already_running(root));
      }
      return std::unexpected(cannot_lock(root, errno));
    }
    struct stat named {};
    if (::lstat(file.c_str(), &named) == 0 && same_file(named, info)) {
      lock.set_aside_ = std::move(set_aside);
      return lock;
    }
  }
  return std::unexpected(cannot_lock(root, EAGAIN));
}

void exit_as_second_copy(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace velkor::console
