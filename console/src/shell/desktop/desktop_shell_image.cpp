#include "console/src/shell/desktop/desktop_shell_image.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "os/unique_fd.h"

// desktop_shell_image_data.cpp
extern "C" {
extern const unsigned char velkor_desktop_shell_image[];
extern const unsigned char velkor_desktop_shell_image_end[];
}

namespace velkor::console {
namespace {

namespace fs = std::filesystem;

// MFD_EXEC (Linux 6.3): a memory file that may hold code even where the system makes memory
// files non-executable by default (vm.memfd_noexec=1). Older kernels refuse the flag (EINVAL).
constexpr unsigned kMemfdExec = 0x0010U;

std::string failed(std::string_view call, int error) {
  return fmt::format("{} failed: {}", call, std::strerror(error));
}

std::expected<void, std::string> write_all(int fd, std::span<const unsigned char> bytes,
                                           std::string_view what) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed(fmt::format("write {}", what), errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

// An anonymous memory file that may hold code; -1 when none can be made.
int create_memory_file(const std::string& name) {
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | kMemfdExec);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  return fd;
}

std::expected<os::SharedLibrary, std::string> load_from_temporary_file(
    std::span<const unsigned char> image, const std::string& name) {
  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path base = tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
  const std::string pattern = (base / "velkor-shell-XXXXXX").string();
  std::string folder = pattern;
  // mkdtemp makes the folder with mode 0700: nobody else can put a file of theirs in its place.
  if (::mkdtemp(folder.data()) == nullptr) {
    return std::unexpected(failed(fmt::format("mkdtemp {}", pattern), errno));
  }
  const std::string file = (fs::path(folder) / name).string();
  auto loaded = [&]() -> std::expected<os::SharedLibrary, std::string> {
    os::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
    if (fd.get() < 0) return std::unexpected(failed(fmt::format("open {}", file), errno));
    if (auto written = write_all(fd.get(), image, file); !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (::close(fd.release()) != 0) {
      return std::unexpected(failed(fmt::format("close {}", file), errno));
    }
    return os::load_library_quiet(file);
  }();
  // The mapping keeps the file's pages; its name goes at once.
  ::unlink(file.c_str());
  ::rmdir(folder.c_str());
  return loaded;
}

}  // namespace

std::span<const unsigned char> desktop_shell_image() {
  return {velkor_desktop_shell_image, velkor_desktop_shell_image_end};
}

std::expected<os::SharedLibrary, std::string> load_library_image(
    std::span<const unsigned char> image, std::string_view name, ImageFile file) {
  const std::string file_name(name);
  if (file == ImageFile::kMemory) {
    os::UniqueFd fd(create_memory_file(file_name));
    if (fd.get() >= 0 && ::access(fmt::format("/proc/self/fd/{}", fd.get()).c_str(), F_OK) == 0) {
      if (auto written = write_all(fd.get(), image, file_name); !written) {
        return std::unexpected(std::move(written.error()));
      }
      // The loader knows a library by the path it was opened with: one still mapped from an
      // earlier memory file whose descriptor had the same number would be handed back instead
      // of this image. The image is then opened through another number.
      std::vector<std::unique_ptr<os::UniqueFd>> spare;
      std::string path = fmt::format("/proc/self/fd/{}", fd.get());
      while (os::library_resident(path)) {
        const int other = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
        if (other < 0) return std::unexpected(failed("fcntl F_DUPFD_CLOEXEC", errno));
        spare.push_back(std::make_unique<os::UniqueFd>(other));
        path = fmt::format("/proc/self/fd/{}", other);
      }
      // The mapping keeps the memory file alive; the descriptors are closed on return.
      return os::load_library_quiet(path);
    }
  }
  return load_from_temporary_file(image, file_name);
}

}  // namespace velkor::console
