#include "console/src/app/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "os/data_protection.h"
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

// What kind of entry other than a folder or a regular file `type` (S_IFMT bits) is.
std::string_view planted_kind(mode_t type) {
  switch (type) {
    case S_IFLNK:
      return "符号链接";
    case S_IFIFO:
      return "FIFO";
    case S_IFSOCK:
      return "套接字";
    case S_IFCHR:
    case S_IFBLK:
      return "设备文件";
    default:
      return "未知类型";
  }
}

// Removes the entries directly inside `folder` that are neither folders nor regular files.
void remove_planted(const fs::path& folder, std::vector<RemovedEntry>& done) {
  os::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return;
  const int copy = ::dup(dir.get());
  if (copy < 0) return;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_type == DT_REG || entry->d_type == DT_DIR) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const auto& name : names) {
    struct stat info {};
    if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const mode_t type = info.st_mode & S_IFMT;
    if (type == S_IFREG || type == S_IFDIR) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) continue;
    done.push_back({folder / name, planted_kind(type)});
  }
}

}  // namespace

std::vector<RemovedEntry> remove_planted_entries(const Folders& folders) {
  std::vector<RemovedEntry> done;
  for (const fs::path* folder :
       {&folders.logs, &folders.db, &folders.data, &folders.cache, &folders.trust}) {
    remove_planted(*folder, done);
  }
  return done;
}

std::vector<TightenedPath> tighten_protection_key(const fs::path& key_folder) {
  std::vector<TightenedPath> done;
  os::UniqueFd dir(::open(key_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || !tighten(dir.get(), S_IFDIR, key_folder, done)) return done;
  const auto file = os::protection_key_file(key_folder);
  os::UniqueFd key(::openat(dir.get(), file.filename().c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (key.get() >= 0) tighten(key.get(), S_IFREG, file, done);
  return done;
}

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

FolderCleaning clean_program_folders(const Folders& folders,
                                     const std::optional<fs::path>& key_folder) {
  FolderCleaning done;
  done.tightened = tighten_program_files(folders);
  if (key_folder) {
    for (auto& path : tighten_protection_key(*key_folder)) {
      done.tightened.push_back(std::move(path));
    }
  }
  done.removed = remove_planted_entries(folders);
  return done;
}

}  // namespace velkor::console
