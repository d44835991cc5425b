#include "core/fs.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "core/errno_text.h"

namespace velkor::core {
namespace {

// What one read asks for at least.
constexpr std::size_t kReadBufferBytes = 16384;

}  // namespace

std::expected<std::filesystem::path, std::error_code> ensure_subdir(
    const std::filesystem::path& base, std::string_view name) {
  auto path = base / std::filesystem::path(name);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  if (!std::filesystem::is_directory(path, ec)) {
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  return path;
}

std::error_code create_private_folders(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (part.empty() || part == "." || part == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have taken bits away.
      if (::chmod(prefix.c_str(), 0700) != 0) return {errno, std::generic_category()};
      continue;
    }
    if (errno != EEXIST) return {errno, std::generic_category()};
    struct stat info {};
    if (::stat(prefix.c_str(), &info) != 0) return {errno, std::generic_category()};
    if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  }
  return {};
}

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string text;
  char buffer[kReadBufferBytes];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  ::explicit_bzero(buffer, sizeof buffer);
  if (error != 0) return std::unexpected(std::error_code(error, std::generic_category()));
  return text;
}

namespace {

// No cap on what read_regular reads.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Opens `path` for reading with further flags for open and fills `info`: the descriptor, or the
// error of open or fstat, std::errc::invalid_argument for anything but a regular file, and with
// `own_only` std::errc::operation_not_permitted for a file of another user.
std::expected<int, std::error_code> open_regular(const std::filesystem::path& path, int flags,
                                                 bool own_only, struct stat& info) {
  // Non-blocking, so that opening a FIFO returns at once; fstat then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::error_code error;
  if (::fstat(fd, &info) != 0) {
    error = std::error_code(errno, std::generic_category());
  } else if (!S_ISREG(info.st_mode)) {
    error = std::make_error_code(std::errc::invalid_argument);
  } else if (own_only && info.st_uid != ::geteuid()) {
    error = std::make_error_code(std::errc::operation_not_permitted);
  }
  if (!error) return fd;
  ::close(fd);
  return std::unexpected(error);
}

// read_regular_file_at_most with further flags for open; with `own_only`, a file of another user
// is refused. With kNoLimit, the whole file however long.
std::expected<std::string, std::error_code> read_regular(const std::filesystem::path& path,
                                                         std::size_t limit, int flags,
                                                         bool own_only = false) {
  const auto system_error = [](int err) { return std::error_code(err, std::generic_category()); };
  struct stat info {};
  const auto opened = open_regular(path, flags, own_only, info);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  std::error_code error;
  std::string bytes;
  std::size_t got = 0;
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    error = std::make_error_code(std::errc::file_too_large);
  } else {
    // Sized for the file as it is now, plus one byte: a file that grew since fstat is read
    // further, in steps as long as what was read, but never beyond one byte more than allowed.
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    for (;;) {
      if (got == bytes.size()) {
        if (bytes.size() > limit) break;
        const std::size_t step = std::max<std::size_t>(bytes.size(), kReadBufferBytes);
        bytes.resize(limit - bytes.size() < step ? limit + 1 : bytes.size() + step);
      }
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = system_error(errno);
        break;
      }
      if (n == 0) break;
      const bool short_read = static_cast<std::size_t>(n) < bytes.size() - got;
      got += static_cast<std::size_t>(n);
      if (short_read) break;  // a regular file reads short only at its end
    }
    if (!error && got > limit) error = std::make_error_code(std::errc::file_too_large);
  }
  ::close(fd);
  if (error) return std::unexpected(error);
  bytes.resize(got);
  return bytes;
}

}  // namespace

std::expected<std::string, std::error_code> read_regular_file_at_most(
    const std::filesystem::path& path, std::size_t limit) {
  return read_regular(path, limit, 0);
}

std::string read_failure_text(const std::filesystem::path& path, std::error_code error,
                              std::size_t limit) {
  if (error == std::errc::too_many_symbolic_link_levels) {
    return path.string() + ": 是符号链接，不跟随";
  }
  if (error == std::errc::invalid_argument) return path.string() + ": 不是普通文件";
  if (error == std::errc::operation_not_permitted) return path.string() + ": 属于其他用户";
  if (error == std::errc::file_too_large) {
    return path.string() + ": 超过 " + std::to_string(limit) + "B 上限";
  }
  return errno_text(path.string(), error.value());
}

std::expected<FileTail, std::error_code> read_own_file_tail(const std::filesystem::path& path,
                                                            std::size_t limit) {
  struct stat info {};
  const auto opened = open_regular(path, O_NOFOLLOW, /*own_only=*/true, info);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  FileTail tail{.bytes = {}, .offset = size > limit ? size - limit : 0};
  tail.bytes.resize(static_cast<std::size_t>(size - tail.offset));
  std::size_t got = 0;
  std::error_code error;
  while (got < tail.bytes.size()) {
    const ssize_t n = ::pread(fd, tail.bytes.data() + got, tail.bytes.size() - got,
                              static_cast<off_t>(tail.offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::error_code(errno, std::generic_category());
      break;
    }
    if (n == 0) break;  // cut short since fstat
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (error) return std::unexpected(error);
  tail.bytes.resize(got);
  return tail;
}

std::expected<int, std::string> open_own_file_for_append(const std::filesystem::path& path) {
  const int fd =
      ::open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int error = errno;
    // What stands at the name says more than ELOOP or ENXIO (a FIFO without a reader) would.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
      if (S_ISLNK(info.st_mode)) return std::unexpected("是符号链接，不跟随");
      if (!S_ISREG(info.st_mode)) return std::unexpected("不是普通文件");
    }
    return std::unexpected(open_error_text(error));
  }
  struct stat info {};
  std::string refused;
  if (::fstat(fd, &info) != 0) {
    refused = open_error_text(errno);
  } else if (!S_ISREG(info.st_mode)) {
    refused = "不是普通文件";
  } else if (info.st_uid != ::geteuid()) {
    refused = "属于其他用户";
  } else if (info.st_nlink != 1) {
    // Another name of the same file would take what is written here elsewhere.
    refused = "有其他硬链接";
  } else if (const int flags = ::fcntl(fd, F_GETFL);
             flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    refused = open_error_text(errno);
  }
  if (refused.empty()) return fd;
  ::close(fd);
  return std::unexpected(std::move(refused));
}

std::expected<std::string, std::error_code> read_regular_file_at_most_no_follow(
    const std::filesystem::path& path, std::size_t limit) {
  return read_regular(path, limit, O_NOFOLLOW);
}

std::expected<std::string, std::error_code> read_own_file_at_most(const std::filesystem::path& path,
                                                                  std::size_t limit) {
  return read_regular(path, limit, O_NOFOLLOW, /*own_only=*/true);
}

std::expected<std::string, std::error_code> read_own_file(const std::filesystem::path& path) {
  return read_regular(path, kNoLimit, O_NOFOLLOW, /*own_only=*/true);
}

}  // namespace velkor::core
