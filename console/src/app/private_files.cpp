#include "console/src/app/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "console/src/app/framework_logging.h"
#include "core/log_file.h"
#include "os/data_protection.h"
#include "os/own_entry.h"
#include "os/unique_fd.h"
#include "store/row_journal.h"
#include "vkp/format.h"
#include "vkp/trust.h"

namespace velkor::console {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kOthersBits = S_IRWXG | S_IRWXO | S_ISUID | S_ISGID | S_ISVTX;

// The most entries one folder the program hands out or loads from may hold, all levels
// together: the walk below looks at each of them at every start.
constexpr std::size_t kMostEntriesInside = 1'000'000;

// The system's text of the error in errno.
std::string errno_reason() { return std::error_code(errno, std::generic_category()).message(); }

// Tightens what `fd` (opened without following a link) refers to when it is of `type` and the
// program's own (os::is_program_account); a file with another name (a hard link) keeps its mode,
// which is that of a file elsewhere too. A mode that others can write and that cannot be changed
// is a failure.
bool tighten(int fd, mode_t type, const fs::path& path, std::vector<TightenedPath>& done,
             std::vector<CleaningFailure>* failed = nullptr) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || (info.st_mode & S_IFMT) != type) return false;
  if (!os::is_program_account(info.st_uid) || (info.st_mode & kOthersBits) == 0) return true;
  if (type == S_IFREG && info.st_nlink > 1) return true;
  const mode_t old_mode = info.st_mode & 07777;
  if (::fchmod(fd, old_mode & ~kOthersBits) != 0) {
    if (failed != nullptr && os::others_can_write(info)) failed->push_back({path, errno_reason()});
    return true;
  }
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
  // Listed from its start whatever was read through `dir` before.
  ::rewinddir(listing);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    if (wanted(*entry)) names.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  return names;
}

// The folder itself, then the regular files directly inside it when `with_files`. An entry is
// looked at without opening it; only a file of this user is opened, to change its mode.
void tighten_folder(const fs::path& folder, bool with_files, std::vector<TightenedPath>& done,
                    std::vector<CleaningFailure>* failed) {
  os::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || !tighten(dir.get(), S_IFDIR, folder, done, failed) || !with_files) return;
  const auto names = entry_names(dir.get(), [](const dirent& entry) {
    return entry.d_type == DT_REG || entry.d_type == DT_UNKNOWN;
  });
  if (!names) return;
  for (const std::string& name : *names) {
    struct stat info {};
    if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      continue;
    }
    os::UniqueFd file(::openat(dir.get(), name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() >= 0) tighten(file.get(), S_IFREG, folder / name, done);
  }
}

// What kind of entry other than a folder or a regular file `type` (S_IFMT bits) is.
std::string_view planted_kind(mode_t type) { return os::entry_kind_text(type); }

// The entries directly inside the folder open at `dir` that `wanted` accepts (by what readdir
// tells), each with what it is, not followed (one gone meanwhile is left out); listed() is false
// when the folder cannot be opened or listed.
class Listing {
 public:
  struct Entry {
    std::string name;
    struct stat info;
  };

  // The folder `folder`, opened without following a link.
  template <class Wanted>
  Listing(const fs::path& folder, Wanted wanted)
      : Listing(Adopt{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)},
                wanted) {}

  // The folder open at `dir.fd` (-1: none), closed with the listing.
  struct Adopt {
    int fd;
  };
  template <class Wanted>
  Listing(Adopt dir, Wanted wanted) : dir_(dir.fd) {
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

bool not_dots(const dirent& entry) {
  return std::string_view(entry.d_name) != "." && std::string_view(entry.d_name) != "..";
}

// Removes the entries directly inside `folder` that are neither folders nor regular files.
void remove_planted(const fs::path& folder, std::vector<RemovedEntry>& done,
                    std::vector<CleaningFailure>& failed) {
  const Listing listing(
      folder, [](const dirent& entry) { return entry.d_type != DT_REG && entry.d_type != DT_DIR; });
  if (!listing.listed()) return;
  for (const auto& [name, info] : listing.entries()) {
    const mode_t type = info.st_mode & S_IFMT;
    if (type == S_IFREG || type == S_IFDIR) continue;
    if (::unlinkat(listing.dir(), name.c_str(), 0) != 0) {
      if (errno != ENOENT) failed.push_back({folder / name, errno_reason()});
      continue;
    }
    done.push_back({folder / name, planted_kind(type), info.st_uid});
  }
}

// Moves aside the entries directly inside `folder` whose names `own` accepts and that are not
// regular files of the program's own (os::foreign_entry_reason).
template <class Own>
void move_aside_from(const fs::path& folder, Own own, std::vector<MovedAsideEntry>& done,
                     std::vector<CleaningFailure>& failed) {
  const Listing listing(folder, [&](const dirent& entry) { return own(entry.d_name); });
  if (!listing.listed()) return;
  for (const auto& [name, info] : listing.entries()) {
    const mode_t type = info.st_mode & S_IFMT;
    const bool foreign = !os::is_program_account(info.st_uid);
    const bool linked = os::foreign_entry_reason(info, listing.names_of(info)).has_value();
    if (type == S_IFREG && !foreign && !linked) continue;
    const auto aside = os::set_aside_at(listing.dir(), name, S_IFDIR);
    if (!aside) {
      failed.push_back({folder / name, aside.error().message()});
      continue;
    }
    const std::string_view kind = type == S_IFDIR   ? "目录"
                                  : foreign         ? "其他用户的文件"
                                  : type == S_IFREG ? "有其他硬链接的文件"
                                                    : planted_kind(type);
    done.push_back({folder / name, folder / *aside, kind, info.st_uid});
  }
}

// True for an entry set aside already ("moved-<name>"), said when it was, and left where it is.
bool set_aside_before(std::string_view name) { return name.starts_with("moved-"); }

// Sets the entry `name` of the folder open at `dir` (`folder`) aside, as `reason` says.
void set_aside(int dir, const fs::path& folder, const std::string& name, const struct stat& info,
               std::string reason, FolderCleaning& done) {
  auto aside = os::set_aside_at(dir, name, info.st_mode);
  if (!aside) {
    done.failed.push_back({folder / name, aside.error().message()});
    return;
  }
  done.set_aside.push_back({folder / name, aside->empty() ? fs::path() : folder / *aside,
                            std::move(reason), info.st_uid});
}

// The own folder `name` of the folder open at `parent`, described by `info`, opened without
// following a link and closed to others when they can write it; when it cannot be closed (a
// folder of root's, for a program run by another account), it is set aside and -1 is returned.
int open_closed_folder(int parent, const fs::path& parent_path, const std::string& name,
                       const struct stat& info, FolderCleaning& done) {
  const fs::path path = parent_path / name;
  os::UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (dir.get() < 0 || ::fstat(dir.get(), &opened) != 0) {
    // A folder the program may not enter (root's, for a program run by another account) is
    // one nobody else can have filled: only what the program can use is looked at.
    if (errno != ENOENT && errno != EACCES) done.failed.push_back({path, errno_reason()});
    return -1;
  }
  if (opened.st_ino != info.st_ino || opened.st_dev != info.st_dev) return -1;
  if (!os::others_can_write(opened)) return dir.release();
  const mode_t old_mode = opened.st_mode & 07777;
  if (::fchmod(dir.get(), old_mode & ~kOthersBits) == 0) {
    done.tightened.push_back({path, old_mode});
    return dir.release();
  }
  set_aside(parent, parent_path, name, info, "其他用户可写的目录", done);
  return -1;
}

// Goes through the own folder `name` of the folder open at `parent`, one the program hands out
// or loads from, at every depth: it and every folder in it are closed to others first (they can
// write none of them afterwards), then what is not the program's own is set aside and each own
// entry that others can write loses every bit for others (or goes aside when it cannot); whatever
// the program's accounts made (links included) stays. Nothing is followed, nothing of another
// account opened. A folder of more than kMostEntriesInside entries is a failure.
void clean_inside(int parent, const fs::path& parent_path, const std::string& name,
                  const struct stat& info, FolderCleaning& done) {
  // One open folder a level, the folders above the one looked at: no bound on the depth but
  // the number of entries.
  struct Level {
    std::unique_ptr<Listing> listing;
    fs::path path;
    std::size_t next = 0;
  };
  const int top = open_closed_folder(parent, parent_path, name, info, done);
  if (top < 0) return;
  std::vector<Level> levels;
  levels.push_back({std::make_unique<Listing>(Listing::Adopt{top}, not_dots), parent_path / name});
  std::size_t seen = 0;
  while (!levels.empty()) {
    Level& level = levels.back();
    const Listing& listing = *level.listing;
    if (!listing.listed()) {
      done.failed.push_back({level.path, errno_reason()});
      levels.pop_back();
      continue;
    }
    if (level.next == listing.entries().size()) {
      levels.pop_back();
      continue;
    }
    const auto& [entry, entry_info] = listing.entries()[level.next++];
    if (++seen > kMostEntriesInside) {
      done.failed.push_back(
          {parent_path / name, fmt::format("其中的条目超过 {} 个", kMostEntriesInside)});
      return;
    }
    if (set_aside_before(entry)) continue;
    const int dir = listing.dir();
    const fs::path here = level.path;
    if (auto reason = os::foreign_entry_reason(entry_info, listing.names_of(entry_info))) {
      set_aside(dir, here, entry, entry_info, std::move(*reason), done);
    } else if (S_ISDIR(entry_info.st_mode)) {
      const int inner = open_closed_folder(dir, here, entry, entry_info, done);
      // `level`, `listing` and `entry` are not used after this.
      if (inner >= 0) {
        levels.push_back(
            {std::make_unique<Listing>(Listing::Adopt{inner}, not_dots), here / entry});
      }
    } else if (S_ISREG(entry_info.st_mode) && os::others_can_write(entry_info)) {
      // The folder is closed to others: what stands at the name is the file just looked at.
      const mode_t old_mode = entry_info.st_mode & 07777;
      if (::fchmodat(dir, entry.c_str(), old_mode & ~kOthersBits, 0) == 0) {
        done.tightened.push_back({here / entry, old_mode});
      } else {
        set_aside(dir, here, entry, entry_info, "其他用户可写的文件", done);
      }
    }
  }
}

// The same for one of the program's folders itself: a special file goes too (links as well,
// unless `links_kept`, where a developer may put links of their own), and the own folders that
// `handed_out` names are gone through (clean_inside).
template <class HandedOut>
void set_aside_in_program_folder(const fs::path& folder, bool links_kept, HandedOut handed_out,
                                 FolderCleaning& done) {
  const Listing listing(folder, not_dots);
  if (!listing.listed()) return;
  for (const auto& [name, info] : listing.entries()) {
    if (set_aside_before(name)) continue;
    std::optional<std::string> reason = os::foreign_entry_reason(info, listing.names_of(info));
    const mode_t type = info.st_mode & S_IFMT;
    if (!reason && type != S_IFREG && type != S_IFDIR && !(links_kept && type == S_IFLNK)) {
      reason = std::string(os::entry_kind_text(type));
    }
    if (reason) {
      set_aside(listing.dir(), folder, name, info, std::move(*reason), done);
    } else if (type == S_IFDIR && handed_out(std::string_view(name))) {
      clean_inside(listing.dir(), folder, name, info, done);
    }
  }
}

// Sets aside the program's folders themselves that belong to another account (with all they
// hold); the start-up makes them anew.
void set_aside_foreign_folders(const Folders& folders, FolderCleaning& done) {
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
    set_aside(listing.dir(), folders.root, name, info,
              "其他用户的" + std::string(os::entry_kind_text(info.st_mode)), done);
  }
}

}  // namespace

void set_aside_foreign_entries(const Folders& folders, FolderCleaning& done) {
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
}

std::vector<MovedAsideEntry> move_aside_from_own_names(const Folders& folders,
                                                       std::vector<CleaningFailure>& failed) {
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
      done, failed);
  move_aside_from(
      folders.trust,
      [](std::string_view name) {
        return name == vkp::kTrustFileName || name == vkp::kDevKeyFileName;
      },
      done, failed);
  move_aside_from(
      folders.logs,
      [](std::string_view name) { return log::is_daily_file_name(kLogFileName, name); }, done,
      failed);
  return done;
}

std::vector<RemovedEntry> remove_planted_entries(const Folders& folders,
                                                 std::vector<CleaningFailure>& failed) {
  std::vector<RemovedEntry> done;
  for (const fs::path* folder :
       {&folders.logs, &folders.db, &folders.data, &folders.cache, &folders.trust}) {
    remove_planted(*folder, done, failed);
  }
  return done;
}

std::vector<TightenedPath> tighten_protection_key(const fs::path& key_folder) {
  std::vector<TightenedPath> done;
  os::UniqueFd dir(::open(key_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || !tighten(dir.get(), S_IFDIR, key_folder, done)) return done;
  const auto file = os::protection_key_file(key_folder);
  struct stat info {};
  if (::fstatat(dir.get(), file.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return done;
  }
  os::UniqueFd key(::openat(dir.get(), file.filename().c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (key.get() >= 0) tighten(key.get(), S_IFREG, file, done);
  return done;
}

std::vector<TightenedPath> tighten_program_files(const Folders& folders,
                                                 std::vector<CleaningFailure>* failed) {
  std::vector<TightenedPath> done;
  for (const fs::path* folder :
       {&folders.logs, &folders.db, &folders.data, &folders.trust, &folders.apps}) {
    tighten_folder(*folder, /*with_files=*/true, done, failed);
  }
  for (const fs::path* folder : {&folders.dev, &folders.cache, &folders.webview}) {
    tighten_folder(*folder, /*with_files=*/false, done, failed);
  }
  return done;
}

std::string cleaning_failure_text(const CleaningFailure& failure) {
  return fmt::format(
      "无法处理程序目录中的条目：{}（{}）\n\n程序不会使用它，也无法在它存在时启动。请检查后"
      "删除或移走它，然后重新启动。",
      failure.path.string(), failure.reason);
}

FolderCleaning clean_program_folders(const Folders& folders,
                                     const std::optional<fs::path>& key_folder) {
  FolderCleaning done;
  set_aside_foreign_folders(folders, done);
  for (auto& path : tighten_program_files(folders, &done.failed)) {
    done.tightened.push_back(std::move(path));
  }
  if (key_folder) {
    for (auto& path : tighten_protection_key(*key_folder)) {
      done.tightened.push_back(std::move(path));
    }
  }
  done.removed = remove_planted_entries(folders, done.failed);
  done.moved = move_aside_from_own_names(folders, done.failed);
  set_aside_foreign_entries(folders, done);
  return done;
}

}  // namespace velkor::console
