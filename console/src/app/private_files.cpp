#include "console/src/app/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "console/src/app/framework_logging.h"
#include "core/log_file.h"
#include "os/own_entry.h"
#include "os/data_protection.h"
#include "os/unique_fd.h"
#include "store/row_journal.h"
#include "vkp/format.h"
#include "vkp/trust.h"

namespace velkor::console {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO | S_ISUID | S_ISGID | S_ISVTX;

// Tightens what `fd` (opened without following a link) refers to when it is of `type` and ours;
// a file with another name (a hard link) keeps its mode, which is that of a file elsewhere too.
bool tighten(int fd, mode_t type, const fs::path& path, std::vector<TightenedPath>& done) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || (info.st_mode & S_IFMT) != type) return false;
  if (info.st_uid != ::geteuid() || (info.st_mode & kOthersBits) == 0) return true;
  if (type == S_IFREG && info.st_nlink > 1) return true;
  const mode_t old_mode = info.st_mode & 07777;
  if (::fchmod(fd, old_mode & ~kOthersBits) != 0) return true;
  done.push_back({path, old_mode});
  return true;
}

// The names of the entries directly inside the folder open at `dir` that `wanted` accepts (by
// what readdir tells); none when the folder cannot be listed.
template <class Wanted>
std::optional<std::vector<std::string>> entry_names(int dir, Wanted wanted) {
  // The listing gets a descriptor of its own: closedir closes what it was given.
  const int copy = ::dup(dir);
  if (copy < 0) return std::nullopt;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (wanted(*entry)) names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  return names;
}

// The folder itself, then the regular files directly inside it when `with_files`.
void tighten_folder(const fs::path& folder, bool with_files, std::vector<TightenedPath>& done) {
  os::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || !tighten(dir.get(), S_IFDIR, folder, done) || !with_files) return;
  const auto names = entry_names(dir.get(), [](const dirent& entry) {
    return entry.d_type == DT_REG || entry.d_type == DT_UNKNOWN;
  });
  if (!names) return;
  for (const std::string& name : *names) {
    os::UniqueFd file(::openat(dir.get(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() >= 0) tighten(file.get(), S_IFREG, folder / name, done);
  }
}

// What kind of entry other than a folder or a regular file `type` (S_IFMT bits) is.
std::string_view planted_kind(mode_t type) { return os::entry_kind_text(type); }

// The folder `folder`, opened without following a link, and the entries directly inside it that
// `wanted` accepts (by what readdir tells), each with what it is, not followed (one gone
// meanwhile is left out); listed() is false when the folder cannot be opened or listed.
class Listing {
 public:
  struct Entry {
    std::string name;
    struct stat info;
  };

  template <class Wanted>
  Listing(const fs::path& folder, Wanted wanted)
      : dir_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    if (dir_.get() < 0) return;
    auto names = entry_names(dir_.get(), wanted);
    if (!names) return;
    for (auto& name : *names) {
      struct stat info {};
      if (::fstatat(dir_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entries_.push_back({std::move(name), info});
    }
    listed_ = true;
  }

  bool listed() const { return listed_; }
  // How many of the entries listed are names of the file `info` describes.
  nlink_t names_of(const struct stat& info) const {
    if (info.st_nlink <= 1) return 1;
    return static_cast<nlink_t>(std::ranges::count_if(entries_, [&](const Entry& entry) {
      return entry.info.st_ino == info.st_ino && entry.info.st_dev == info.st_dev;
    }));
  }
  int dir() const { return dir_.get(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  os::UniqueFd dir_;
  std::vector<Entry> entries_;
  bool listed_ = false;
};

// Removes the entries directly inside `folder` that are neither folders nor regular files.
void remove_planted(const fs::path& folder, std::vector<RemovedEntry>& done) {
  const Listing listing(
      folder, [](const dirent& entry) { return entry.d_type != DT_REG && entry.d_type != DT_DIR; });
  if (!listing.listed()) return;
  for (const auto& [name, info] : listing.entries()) {
    const mode_t type = info.st_mode & S_IFMT;
    if (type == S_IFREG || type == S_IFDIR) continue;
    if (::unlinkat(listing.dir(), name.c_str(), 0) != 0) continue;
    done.push_back({folder / name, planted_kind(type), info.st_uid});
  }
}

// Renames `name` in `dir` to the first of "moved-<name>", "moved-<name>-2"... that is free;
// the new name, or none.
std::optional<std::string> rename_aside(int dir, const std::string& name) {
  auto aside = os::set_aside_at(dir, name, S_IFDIR);
  if (!aside) return std::nullopt;
  return std::move(*aside);
}

// Moves aside the entries directly inside `folder` whose names `own` accepts and that are not
// regular files of this user.
template <class Own>
void move_aside_from(const fs::path& folder, Own own, std::vector<MovedAsideEntry>& done) {
  const Listing listing(folder, [&](const dirent& entry) { return own(entry.d_name); });
  if (!listing.listed()) return;
  for (const auto& [name, info] : listing.entries()) {
    const mode_t type = info.st_mode & S_IFMT;
    if (type == S_IFREG && info.st_uid == ::geteuid()) continue;
    const auto aside = rename_aside(listing.dir(), name);
    if (!aside) continue;
    const std::string_view kind = type == S_IFDIR   ? "目录"
                                  : type == S_IFREG ? "其他用户的文件"
                                                    : planted_kind(type);
    done.push_back({folder / name, folder / *aside, kind, info.st_uid});
  }
}

// How deep below a folder the program hands out or loads from its entries are looked at.
constexpr int kInsideDepth = 8;

// True for an entry set aside already ("moved-<name>"), said when it was, and left where it is.
bool set_aside_before(std::string_view name) { return name.starts_with("moved-"); }

// Sets aside what is not the program's own among the entries of `folder` (and, `depth` levels
// down, of the folders in it), for a folder the program hands out or loads from: whatever its
// own accounts made there (links included) stays.
void set_aside_inside(const fs::path& folder, int depth, std::vector<os::SetAside>& done) {
  const Listing listing(folder, [](const dirent& entry) {
    return std::string_view(entry.d_name) != "." && std::string_view(entry.d_name) != "..";
  });
  if (!listing.listed()) return;
  for (const auto& [name, info] : listing.entries()) {
    if (set_aside_before(name)) continue;
    if (auto reason = os::foreign_entry_reason(info, listing.names_of(info))) {
      auto aside = os::set_aside_at(listing.dir(), name, info.st_mode);
      if (!aside) continue;
      done.push_back({folder / name, aside->empty() ? fs::path() : folder / *aside,
                      std::move(*reason), info.st_uid});
    } else if (S_ISDIR(info.st_mode) && depth > 0) {
      set_aside_inside(folder / name, depth - 1, done);
    }
  }
}

// The same for one of the program's folders itself: a special file goes too (links as well,
// unless `links_kept`, where a developer may put links of their own), and the own folders that
// `handed_out` names are looked inside.
template <class HandedOut>
void set_aside_in_program_folder(const fs::path& folder, bool links_kept, HandedOut handed_out,
                                 std::vector<os::SetAside>& done) {
  const Listing listing(folder, [](const dirent& entry) {
    return std::string_view(entry.d_name) != "." && std::string_view(entry.d_name) != "..";
  });
  if (!listing.listed()) return;
  for (const auto& [name, info] : listing.entries()) {
    if (set_aside_before(name)) continue;
    std::optional<std::string> reason = os::foreign_entry_reason(info, listing.names_of(info));
    const mode_t type = info.st_mode & S_IFMT;
    if (!reason && type != S_IFREG && type != S_IFDIR && !(links_kept && type == S_IFLNK)) {
      reason = std::string(os::entry_kind_text(type));
    }
    if (reason) {
      auto aside = os::set_aside_at(listing.dir(), name, info.st_mode);
      if (!aside) continue;
      done.push_back({folder / name, aside->empty() ? fs::path() : folder / *aside,
                      std::move(*reason), info.st_uid});
    } else if (type == S_IFDIR && handed_out(std::string_view(name))) {
      set_aside_inside(folder / name, kInsideDepth, done);
    }
  }
}

// Sets aside the program's folders themselves that belong to another account (with all they
// hold); the start-up makes them anew.
void set_aside_foreign_folders(const Folders& folders, std::vector<os::SetAside>& done) {
  std::vector<std::string> names;
  for (const fs::path* folder : {&folders.apps, &folders.dev, &folders.data, &folders.logs,
                                 &folders.db, &folders.trust, &folders.cache}) {
    names.push_back(folder->filename().string());
  }
  const Listing listing(folders.root, [&](const dirent& entry) {
    return std::ranges::find(names, entry.d_name) != names.end();
  });
  if (!listing.listed()) return;
  for (const auto& [name, info] : listing.entries()) {
    if (os::is_program_account(info.st_uid)) continue;
    auto aside = os::set_aside_at(listing.dir(), name, info.st_mode);
    if (!aside) continue;
    done.push_back({folders.root / name, aside->empty() ? fs::path() : folders.root / *aside,
                    "其他用户的" + std::string(os::entry_kind_text(info.st_mode)), info.st_uid});
  }
}

}  // namespace

std::vector<os::SetAside> set_aside_foreign_entries(const Folders& folders) {
  std::vector<os::SetAside> done;
  const auto none = [](std::string_view) { return false; };
  const auto every = [](std::string_view) { return true; };
  for (const fs::path* folder : {&folders.logs, &folders.db, &folders.trust}) {
    set_aside_in_program_folder(*folder, /*links_kept=*/false, none, done);
  }
  set_aside_in_program_folder(folders.data, /*links_kept=*/false, every, done);
  const std::string webview = folders.webview.filename().string();
  set_aside_in_program_folder(
      folders.cache, /*links_kept=*/false, [&](std::string_view name) { return name == webview; },
      done);
  set_aside_in_program_folder(
      folders.apps, /*links_kept=*/true,
      [](std::string_view name) { return name == vkp::kPackageCacheFolder; }, done);
  set_aside_in_program_folder(folders.dev, /*links_kept=*/true, every, done);
  return done;
}

std::vector<MovedAsideEntry> move_aside_from_own_names(const Folders& folders) {
  std::vector<MovedAsideEntry> done;
  const auto database = folders.database_file();
  const std::string database_name = database.filename().string();
  move_aside_from(
      folders.db,
      [&](std::string_view name) {
        if (name.starts_with(database_name)) {
          const std::string_view rest = name.substr(database_name.size());
          if (rest.empty() || rest == "-wal" || rest == "-shm" || rest == "-journal") return true;
        }
        return store::journal_file_number(database, name).has_value();
      },
      done);
  move_aside_from(
      folders.trust,
      [](std::string_view name) {
        return name == vkp::kTrustFileName || name == vkp::kDevKeyFileName;
      },
      done);
  move_aside_from(
      folders.logs,
      [](std::string_view name) { return log::is_daily_file_name(kLogFileName, name); }, done);
  return done;
}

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
  set_aside_foreign_folders(folders, done.set_aside);
  done.tightened = tighten_program_files(folders);
  if (key_folder) {
    for (auto& path : tighten_protection_key(*key_folder)) {
      done.tightened.push_back(std::move(path));
    }
  }
  done.removed = remove_planted_entries(folders);
  done.moved = move_aside_from_own_names(folders);
  for (auto& entry : set_aside_foreign_entries(folders)) done.set_aside.push_back(std::move(entry));
  return done;
}

}  // namespace velkor::console
