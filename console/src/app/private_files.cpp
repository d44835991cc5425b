#include "console/src/app/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os/unique_fd.h"

namespace velkor::console {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO | S_ISUID | S_ISGID | S_ISVTX;

// Tightens what `fd` (opened without following a link) refers to when it is of `type` and ours.
bool tighten(int fd, mode_t type, const fs::path& path, std::vector<TightenedPath>& done) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || (info.st_mode & S_IFMT) != type) return false;
  if (info.st_uid != ::geteuid() || (info.st_mode & kOthersBits) == 0) return true;
  const mode_t old_mode = info.st_mode & 07777;
  if (::fchmod(fd, old_mode & ~kOthersBits) != 0) return true;
  done.push_back({path, old_mode});
  return true;
}

// The folder itself, then the regular files directly inside it when `with_files`.
void tighten_folder(const fs::path& folder, bool with_files, std::vector<TightenedPath>& done) {
  os::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || !tighten(dir.get(), S_IFDIR, folder, done) || !with_files) return;
  // The listing gets a descriptor of its own: closedir closes what it was given.
  const int copy = ::dup(dir.get());
  if (copy < 0) return;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    const std::string name = entry->d_name;
    os::UniqueFd file(::openat(dir.get(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() >= 0) tighten(file.get(), S_IFREG, folder / name, done);
  }
  ::closedir(listing);
}

}  // namespace

std::vector<TightenedPath> tighten_program_files(const Folders& folders) {
  std::vector<TightenedPath> done;
  for (const fs::path* folder :
       {&folders.logs, &folders.db, &folders.data, &folders.trust, &folders.apps}) {
    tighten_folder(*folder, /*with_files=*/true, done);
  }
  for (const fs::path* folder : {&folders.dev, &folders.cache, &folders.webview}) {
    tighten_folder(*folder, /*with_files=*/false, done);
  }
  return done;
}

}  // namespace velkor::console
