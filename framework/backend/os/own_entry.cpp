/*
 * Judges whether files and folders that the program reads belong to its own accounts and cannot be
 * changed by other users, and moves aside entries that fail. is_program_account and
 * group_is_private feed others_can_write, which in turn feeds the per-entry judgments not_own_file
 * and foreign_entry_reason. not_own_below applies them to each component from a trusted folder
 * down to a file. read_own_file judges the opened descriptor before reading, and claim_own_folder
 * tightens the mode of a folder or moves it aside before creating it privately.
 */
#include "os/own_entry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <vector>

#include "core/errno_text.h"
#include "core/fs.h"
#include "os/unique_fd.h"

namespace velkor::os {
namespace {

namespace fs = std::filesystem;

// The owner of the folder the executable is in, or the effective uid when it cannot be told.
uid_t program_folder_owner() {
  std::error_code ec;
  // If the link cannot be read or the folder cannot be stat'ed, the effective uid is used, so no
  // extra account is trusted.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  struct stat info {};
  if (ec || ::stat(exe.parent_path().c_str(), &info) != 0) return ::geteuid();
  return info.st_uid;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// `path` as one word of a shell command line: as it is when it holds only characters no shell
// reads specially, else in single quotes.
std::string shell_word(const std::string& path) {
  // An empty path is not plain and becomes ''.
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789/._-+,:@%") == std::string::npos;
  if (plain) return path;
  std::string quoted = "'";
  // Each single quote closes the quoting, adds an escaped quote and reopens it. For example, it's
  // becomes 'it'\''s'.
  for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// "<path>: 其他用户可写的<kind>，请运行 chmod go-w <path>".
std::string open_to_others_text(const fs::path& path, std::string_view kind) {
  return fmt::format("{}: 其他用户可写的{}，请运行 chmod go-w {}", path.string(), kind,
                     shell_word(path.string()));
}

}  // namespace

bool is_program_account(uid_t uid) {
  // Computed once, on the first call; C++ makes this static initialization safe across threads.
  static const uid_t folder_owner = program_folder_owner();
  return uid == ::geteuid() || uid == 0 || uid == folder_owner;
}

// A group counts as private only when every listed member and every account with it as its primary
// group is a program account. Any failed lookup returns false, so the group is treated as shared.
bool group_is_private(gid_t gid) {
  // getpwent walks one process-wide cursor: one walk at a time.
  static std::mutex walking;
  // A group whose entry needs more than 64 KiB makes getgrgid_r fail, and the result is false.
  std::vector<char> buffer(1 << 16);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  for (char** member = found->gr_mem; *member != nullptr; ++member) {
    std::vector<char> user_buffer(1 << 14);
    struct passwd user {};
    struct passwd* known = nullptr;
    if (::getpwnam_r(*member, &user, user_buffer.data(), user_buffer.size(), &known) != 0 ||
        known == nullptr || !is_program_account(known->pw_uid)) {
      return false;
    }
  }
  // The lock is held until return, which covers setpwent, the walk and endpwent.
  const std::lock_guard lock(walking);
  ::setpwent();
  bool alone = true;
  std::vector<char> user_buffer(1 << 14);
  struct passwd user {};
  struct passwd* next = nullptr;
  int read = 0;
  // getpwent_r returns ENOENT at the normal end of the list; the check after the loop relies on
  // that.
  while ((read = ::getpwent_r(&user, user_buffer.data(), user_buffer.size(), &next)) == 0 &&
         next != nullptr) {
    if (next->pw_gid == gid && !is_program_account(next->pw_uid)) {
      alone = false;
      break;
    }
  }
  // A walk that ended on an error (not the end of the list) saw only part of the accounts.
  if (alone && read != 0 && read != ENOENT) alone = false;
  ::endpwent();
  return alone;
}

bool others_can_write(const struct stat& info) {
  if ((info.st_mode & S_IWOTH) != 0) return true;
  // Group write matters only when the group holds someone outside the program's accounts; write
  // for others always counts.
  return (info.st_mode & S_IWGRP) != 0 && !group_is_private(info.st_gid);
}

std::string_view entry_kind_text(mode_t type) {
  switch (type & S_IFMT) {
    case S_IFREG:
      return "文件";
    case S_IFDIR:
      return "目录";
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

std::optional<std::string> foreign_entry_reason(const struct stat& info, nlink_t names_here) {
  if (!is_program_account(info.st_uid)) {
    return "其他用户的" + std::string(entry_kind_text(info.st_mode));
  }
  // A regular file with more links than the caller knows of has another name that can still reach
  // it.
  if (S_ISREG(info.st_mode) && info.st_nlink > names_here) return "有其他硬链接的文件";
  return std::nullopt;
}

namespace {

// not_own_path, or with `last_is_folder` not_own_folder.
std::optional<std::string> not_own_below(const fs::path& folder, const fs::path& file,
                                         bool last_is_folder) {
  // lstat judges the name itself, for example a symbolic link, and stat judges what it leads to;
  // both must belong to a program account.
  const auto judge = [last_is_folder](const fs::path& path,
                                      bool last) -> std::optional<std::string> {
    struct stat named {};
    struct stat target {};
    if (::lstat(path.c_str(), &named) != 0 || ::stat(path.c_str(), &target) != 0) {
      const int error = errno;
      // Only the program's accounts can put an entry in the folders checked before it; what is
      // missing is for the caller's own read or load to report.
      if (error == ENOENT) return std::nullopt;
      return core::errno_text(path.string(), error);
    }
    for (const struct stat* info : {&named, &target}) {
      if (!is_program_account(info->st_uid)) {
        return fmt::format("{}: 其他用户的{}（uid={}）", path.string(),
                           entry_kind_text(info->st_mode), info->st_uid);
      }
    }
    // The last part of not_own_path gets the stricter file rules: a regular file, one link, and no
    // outside writers.
    if (last && !last_is_folder) return not_own_file(path, target);
    if (!S_ISDIR(target.st_mode)) return core::errno_text(path.string(), ENOTDIR);
    // In a sticky folder, others cannot rename or remove entries they do not own, so write access
    // there is accepted.
    if ((target.st_mode & S_ISVTX) == 0 && others_can_write(target)) {
      return open_to_others_text(path, "目录");
    }
    return std::nullopt;
  };
  if (auto why = judge(folder, false)) return why;
  const fs::path relative = file.lexically_relative(folder);
  // When `file` cannot be put below `folder` (an empty result, or one starting with ".."), only
  // `file` itself is judged.
  if (relative.empty() || *relative.begin() == "..") return judge(file, true);
  fs::path at = folder;
  // `left` marks the last part. For folder /a and file /a/b/c, /a/b is judged as a folder and then
  // /a/b/c as the last part.
  std::size_t left = std::distance(relative.begin(), relative.end());
  for (const auto& part : relative) {
    at /= part;
    if (auto why = judge(at, --left == 0)) return why;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> not_own_path(const fs::path& folder, const fs::path& file) {
  return not_own_below(folder, file, false);
}

std::optional<std::string> not_own_folder(const fs::path& folder, const fs::path& inner) {
  return not_own_below(folder, inner, true);
}

std::expected<std::string, std::error_code> set_aside_at(int dir, const std::string& name,
                                                         mode_t type) {
  // Entries that are neither files nor folders are deleted, not kept, and the empty name tells the
  // caller so.
  if (!S_ISREG(type) && !S_ISDIR(type)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return std::unexpected(last_error());
    return std::string();
  }
  const std::string first = "moved-" + name;
  // A name longer than a folder entry may be is cut, so that the random part always fits.
  const std::string stem = first.size() + 17 <= NAME_MAX ? first : first.substr(0, NAME_MAX - 17);
  std::string aside = first;
  // Another account may have taken "moved-<name>" and any name it could guess; it cannot take
  // all 2^64 random ones. Many rounds only for a source of random bytes that keeps failing.
  for (int round = 0; round < 64; ++round) {
    // The first round tries the plain "moved-<name>". A name too long for that goes straight to a
    // random one.
    if (aside.size() <= NAME_MAX &&
        ::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    // Any error other than EEXIST means that the rename itself cannot work, so retrying would not
    // help.
    if (aside.size() <= NAME_MAX && errno != EEXIST) return std::unexpected(last_error());
    std::uint64_t draw = 0;
    // A failed draw keeps the previous name and uses up a round.
    if (::getrandom(&draw, sizeof draw, 0) != static_cast<ssize_t>(sizeof draw)) continue;
    aside = fmt::format("{}-{:016x}", stem, draw);
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::expected<std::string, OwnFileError> read_own_file(const fs::path& path, std::size_t limit) {
  const auto failed = [&](int error, std::string text) {
    return std::unexpected(OwnFileError{{error, std::generic_category()}, std::move(text)});
  };
  // Non-blocking, so that a FIFO at the name returns at once; the check below refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ELOOP) return failed(error, path.string() + ": 是符号链接，不跟随");
    return failed(error, core::errno_text(path.string(), error));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    const int error = errno;
    return failed(error, core::errno_text(path.string(), error));
  }
  // The judgment uses fstat of the open descriptor, so it applies to exactly the file that is
  // read, even if the name is swapped afterwards.
  if (auto why = not_own_file(path, info)) return failed(EPERM, std::move(*why));
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    return failed(EFBIG, fmt::format("{}: 超过 {}B 上限", path.string(), limit));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      const int error = errno;
      return failed(error, core::errno_text(path.string(), error));
    }
    if (n == 0) break;
    // The size is checked again while reading, because the file may have grown since the fstat.
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      return failed(EFBIG, fmt::format("{}: 超过 {}B 上限", path.string(), limit));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::explicit_bzero(buffer, sizeof buffer);
  return text;
}

// Returns an empty optional when nothing had to be moved, and a SetAside describing the moved or
// deleted entry otherwise.
std::expected<std::optional<SetAside>, std::error_code> claim_own_folder(const fs::path& path) {
  std::optional<SetAside> done;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    std::optional<std::string> reason = foreign_entry_reason(info);
    if (!reason && !S_ISDIR(info.st_mode)) reason = std::string(entry_kind_text(info.st_mode));
    if (!reason && others_can_write(info)) {
      // Tightened through a descriptor of the folder itself, never through a link.
      UniqueFd own(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat opened {};
      // Matching inode and device prove that the descriptor is the same folder that lstat saw. The
      // mask removes group, other, setuid, setgid and sticky bits; for example, 02775 becomes
      // 0700.
      if (own.get() >= 0 && ::fstat(own.get(), &opened) == 0 && opened.st_ino == info.st_ino &&
          opened.st_dev == info.st_dev &&
          ::fchmod(own.get(), opened.st_mode & 07777 &
                                  ~(S_IRWXG | S_IRWXO | S_ISUID | S_ISGID | S_ISVTX)) == 0) {
        // A folder tightened this way is kept as it is and is not recreated.
        return done;
      }
      // If the folder cannot be tightened safely, it is set aside instead.
      reason = "其他用户可写的目录";
    }
    // An own, private folder is left as it is, without calling create_private_folders.
    if (!reason) return done;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(last_error());
    auto aside = set_aside_at(dir, path.filename().string(), info.st_mode);
    ::close(dir);
    if (!aside) return std::unexpected(aside.error());
    // An empty name from set_aside_at means the entry was deleted, so the recorded new path is
    // empty.
    done = SetAside{path, aside->empty() ? fs::path() : folder / *aside, std::move(*reason),
                    info.st_uid};
  } else if (errno != ENOENT) {
    return std::unexpected(last_error());
  }
  // Reached after a move aside, or when nothing existed at `path` (ENOENT).
  if (const std::error_code made = core::create_private_folders(path); made) {
    return std::unexpected(made);
  }
  return done;
}

std::optional<std::string> not_own_file(const fs::path& path, const struct stat& info) {
  if (!is_program_account(info.st_uid)) {
    return fmt::format("{}: 其他用户的{}（uid={}）", path.string(), entry_kind_text(info.st_mode),
                       info.st_uid);
  }
  if (!S_ISREG(info.st_mode)) return path.string() + ": 不是普通文件";
  // Unlike foreign_entry_reason, any second link is refused here, because the caller has no count
  // of known names.
  if (info.st_nlink > 1) return path.string() + ": 有其他硬链接的文件";
  if (others_can_write(info)) return open_to_others_text(path, "文件");
  return std::nullopt;
}

// Matches both "moved-<name>" and the random "moved-<stem>-<hex>" names that set_aside_at gives.
bool is_set_aside_name(std::string_view name) { return name.starts_with("moved-"); }

}  // namespace velkor::os
