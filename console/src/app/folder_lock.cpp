#include "console/src/app/folder_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "console/src/app/location.h"

namespace velkor::console {

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<FolderLock> lock_program_folder(const std::filesystem::path& root) {
  const auto file = root / kFolderLockName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(core::Error::failed(unwritable_folder_text(root)));
  }
  FolderLock lock(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(
          core::Error::busy(fmt::format("VelkorBot 已在此目录运行：{}\n\n同一目录只能运行一份程序，"
                                        "请先停止正在运行的那一份。",
                                        root.string())));
    }
    return std::unexpected(core::Error::failed(
        fmt::format("程序目录无法加锁：{}（{}）", root.string(),
                    std::error_code(errno, std::generic_category()).message())));
  }
  return lock;
}

void exit_as_second_copy(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace velkor::console
