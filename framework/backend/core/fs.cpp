#include "core/fs.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace velkor::core {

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

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string text;
  char buffer[16384];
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

}  // namespace velkor::core
