#include "admin/data_url.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/base64.h"

namespace velkor::admin {
namespace {

std::string_view mime_for(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "webp") return "image/webp";
  return "image/png";
}

// The file's bytes when it is a regular file of at most `limit` bytes.
std::optional<std::string> read_bounded_regular_file(const std::filesystem::path& path,
                                                     std::size_t limit) {
  // Non-blocking, so that opening a FIFO returns at once; fstat then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::optional<std::string> out;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_size) <= limit) {
    // Sized for the file as it is now, plus one byte: a file that grew since fstat is read
    // further, but never beyond one byte more than allowed.
    std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
    std::size_t got = 0;
    bool failed = false;
    for (;;) {
      if (got == bytes.size()) {
        if (bytes.size() > limit) break;
        bytes.resize(limit + 1);
      }
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (n == 0) break;
      const bool short_read = static_cast<std::size_t>(n) < bytes.size() - got;
      got += static_cast<std::size_t>(n);
      if (short_read) break;  // a regular file reads short only at its end
    }
    if (!failed && got <= limit) {
      bytes.resize(got);
      out = std::move(bytes);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string make_data_url(const std::optional<std::filesystem::path>& folder,
                          std::string_view file) {
  if (!folder || file.empty()) return {};
  const std::filesystem::path relative(file);
  if (relative.has_root_path()) return {};
  for (const auto& part : relative) {
    if (part == "..") return {};
  }
  const auto path = *folder / relative;
  const auto bytes = read_bounded_regular_file(path, kMaxDataUrlFileBytes);
  if (!bytes) return {};
  const std::string_view mime = mime_for(path);
  const std::string encoded = core::base64_encode(*bytes);
  std::string url;
  url.reserve(mime.size() + encoded.size() + 13);
  url += "data:";
  url += mime;
  url += ";base64,";
  url += encoded;
  return url;
}

}  // namespace velkor::admin
