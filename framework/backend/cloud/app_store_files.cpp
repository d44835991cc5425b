/*
 * Names and moves the package files of one app key in the apps folder. A finished partial download
 * becomes the download file. Committing hard-links the old final file as the backup and then
 * renames the download over the final name. Restore and recovery put the backup back or drop it.
 * At start-up, leftover names are scanned, and the pending mark and the source records decide
 * which package survives. Each rename is followed by an fsync of the folder, so the new name is on
 * disk before the next step relies on it.
 */
#include "cloud/app_store_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <vector>

#include "cloud/app_store_records.h"
#include "core/errno_text.h"
#include "core/fs.h"
#include "os/file_replace.h"
#include "store/settings.h"
#include "vkp/format.h"

namespace velkor::cloud {

namespace {

namespace fs = std::filesystem;

// The same mark builds the partial-file prefix and finds the key in leftover names.
constexpr std::string_view kPartialMark = ".vkp.part-";

// For example "No such file or directory (os error 2)".
std::string io_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// An fsync of the directory makes renames, links and unlinks in it durable. A folder that cannot
// be opened is skipped silently.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// symlink_status judges a symlink itself rather than its target. A lookup error yields a status
// that is neither regular nor existing.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Whether the two names are links of one file.
bool same_file(const fs::path& a, const fs::path& b) {
  // lstat compares device and inode of the names themselves. The result is false when either name
  // is missing.
  struct stat sa {};
  struct stat sb {};
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::expected<void, std::string> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(core::errno_text_numbered(errno));
  sync_folder(to.parent_path());
  return {};
}

// Removes `path` when no running download holds its lock.
void remove_if_unlocked(const fs::path& path) {
  // A running download holds LOCK_EX, so the non-blocking lock fails and the file stays. Otherwise
  // the lock is taken and the name removed, and closing drops the lock.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
  ::close(fd);
}

struct PendingMark {
  std::string sha256;
  bool upgrade = false;
};

// The mark is one short line; anything but a small regular file in its place (a FIFO would hold
// start-up) is no mark.
std::optional<PendingMark> read_pending_mark(const fs::path& path) {
  constexpr std::size_t kMaxPendingMarkBytes = 4096;
  auto text = core::read_regular_file_at_most(path, kMaxPendingMarkBytes);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  PendingMark mark;
  std::string kind;
  in >> mark.sha256 >> kind;
  mark.upgrade = kind == "upgrade";
  return mark;
}

// Whether a source record names `key` with `sha256`: the install that wrote the mark finished.
bool settled_by_record(store::Store& store, std::string_view key, std::string_view sha256) {
  auto records = store::list_settings(store, kSourcePrefix);
  // A failed listing counts as not settled.
  if (!records) return false;
  for (const auto& [name, value] : *records) {
    auto record = nlohmann::json::parse(value, nullptr, false);
    if (string_member(record, "app_key") == key && string_member(record, "sha256") == sha256) {
      return true;
    }
  }
  return false;
}

// The key of a file name left by an install, if it is one.
std::optional<std::string> key_of_leftover(const std::string& file) {
  // ".chat.vkp.dl" and ".chat.vkp.part-1a2b" both give "chat". "chat.vkp" gives nothing, since
  // leftovers start with a dot. rfind takes the last mark in the name.
  if (!file.starts_with('.')) return std::nullopt;
  std::string_view rest = std::string_view(file).substr(1);
  for (std::string_view suffix : {".vkp.dl", ".vkp.bak", ".vkp.pending"}) {
    if (rest.ends_with(suffix)) return std::string(rest.substr(0, rest.size() - suffix.size()));
  }
  if (auto at = rest.rfind(kPartialMark); at != std::string_view::npos) {
    return std::string(rest.substr(0, at));
  }
  return std::nullopt;
}

}  // namespace

StorePackagePaths store_package_paths(const fs::path& apps_dir, std::string_view key) {
  // For key "chat": chat.vkp, .chat.vkp.dl, .chat.vkp.bak and .chat.vkp.pending.
  return StorePackagePaths{
      apps_dir / fmt::format("{}.vkp", key), apps_dir / fmt::format(".{}.vkp.dl", key),
      apps_dir / fmt::format(".{}.vkp.bak", key), apps_dir / fmt::format(".{}.vkp.pending", key)};
}

std::expected<void, std::error_code> remove_file_if_exists(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

std::expected<void, std::string> replace_file_keep_backup(const fs::path& replaced,
                                                          const fs::path& replacement,
                                                          const std::optional<fs::path>& backup) {
  // Both names are checked without following symlinks. A missing one gives the ENOENT text.
  if (!path_exists(replaced)) return std::unexpected(core::errno_text_numbered(ENOENT));
  if (!path_exists(replacement)) return std::unexpected(core::errno_text_numbered(ENOENT));
  if (backup) {
    // The backup is a second name of the replaced file; then the replacement takes the name.
    if (::unlink(backup->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(core::errno_text_numbered(errno));
    }
    if (::link(replaced.c_str(), backup->c_str()) != 0) {
      return std::unexpected(core::errno_text_numbered(errno));
    }
    sync_folder(backup->parent_path());
  } else if (same_file(replaced, replacement)) {
    // A backup saved by a replacement cut off before its rename: rename() would keep both
    // names, so the second name simply goes.
    if (::unlink(replacement.c_str()) != 0) {
      return std::unexpected(core::errno_text_numbered(errno));
    }
    sync_folder(replacement.parent_path());
    return {};
  }
  // rename() swaps the name in one step, so the final name always points at either the old or the
  // new file.
  return rename_file(replacement, replaced);
}

std::expected<void, std::string> recover_store_package_files(const StorePackagePaths& paths,
                                                             bool keep_current) {
  // Failing to remove the download file aborts recovery. A pending mark that cannot be removed is
  // ignored here.
  if (auto removed = remove_file_if_exists(paths.download_path); !removed) {
    return std::unexpected(fmt::format("清理下载残留 {} 失败: {}", paths.download_path.string(),
                                       io_text(removed.error())));
  }
  (void)remove_file_if_exists(paths.pending_path);
  if (!path_exists(paths.backup_path)) return {};
  const auto restore_failed = [&](const std::string& why) {
    return std::unexpected(fmt::format("恢复中断升级备份 {} -> {} 失败: {}",
                                       paths.backup_path.string(), paths.final_path.string(), why));
  };
  // Without a final file the backup simply takes its name.
  if (!path_exists(paths.final_path)) {
    if (auto moved = rename_file(paths.backup_path, paths.final_path); !moved) {
      return restore_failed(moved.error());
    }
    return {};
  }
  if (keep_current) {
    if (auto removed = remove_file_if_exists(paths.backup_path); !removed) {
      return std::unexpected(fmt::format("清理旧备份 {} 失败: {}", paths.backup_path.string(),
                                         io_text(removed.error())));
    }
    return {};
  }
  // The backup goes back over the final file without a new backup. If both names are one file, the
  // extra name is dropped.
  if (auto back = replace_file_keep_backup(paths.final_path, paths.backup_path, std::nullopt);
      !back) {
    return restore_failed(back.error());
  }
  return {};
}

std::expected<void, std::string> place_download_file(const fs::path& download_path,
                                                     const fs::path& partial) {
  // An old download file is removed first. If the rename fails, the partial is removed too, so
  // nothing half-placed remains.
  if (auto removed = remove_file_if_exists(download_path); !removed) {
    return std::unexpected(fmt::format("清理旧下载文件 {} 失败: {}", download_path.string(),
                                       io_text(removed.error())));
  }
  if (auto moved = rename_file(partial, download_path); !moved) {
    (void)remove_file_if_exists(partial);
    return std::unexpected(
        fmt::format("写入下载文件 {} 失败: {}", download_path.string(), moved.error()));
  }
  return {};
}

std::expected<bool, std::string> commit_downloaded_package(const StorePackagePaths& paths) {
  if (!is_regular(paths.download_path)) {
    return std::unexpected(fmt::format("下载文件不存在: {}", paths.download_path.string()));
  }
  const bool had_old = is_regular(paths.final_path);
  // A final path that exists but is not a regular file, such as a directory or symlink, is refused
  // and the download dropped.
  if (!had_old && path_exists(paths.final_path)) {
    (void)remove_file_if_exists(paths.download_path);
    return std::unexpected(fmt::format("目标路径不是普通文件: {}", paths.final_path.string()));
  }
  // A stale backup must go, or the link in replace_file_keep_backup would fail.
  if (auto removed = remove_file_if_exists(paths.backup_path); !removed) {
    (void)remove_file_if_exists(paths.download_path);
    return std::unexpected(fmt::format("清理旧备份 {} 失败: {}", paths.backup_path.string(),
                                       io_text(removed.error())));
  }
  auto placed =
      had_old ? replace_file_keep_backup(paths.final_path, paths.download_path, paths.backup_path)
              : rename_file(paths.download_path, paths.final_path);
  if (!placed) {
    // A restore with no backup still succeeds with false, so it takes the first message. The
    // download file is removed in both cases.
    auto restored = restore_package_backup(paths);
    (void)remove_file_if_exists(paths.download_path);
    if (restored)
      return std::unexpected(fmt::format("替换应用包失败，已保留旧包: {}", placed.error()));
    return std::unexpected(
        fmt::format("替换应用包失败: {}；恢复旧包也失败: {}", placed.error(), restored.error()));
  }
  return had_old;
}

std::expected<bool, std::string> restore_package_backup(const StorePackagePaths& paths) {
  // Without a regular backup nothing is touched and the result is false.
  if (!is_regular(paths.backup_path)) return false;
  auto restored = path_exists(paths.final_path)
                      ? replace_file_keep_backup(paths.final_path, paths.backup_path, std::nullopt)
                      : rename_file(paths.backup_path, paths.final_path);
  if (!restored) {
    return std::unexpected(fmt::format("{} -> {}: {}", paths.backup_path.string(),
                                       paths.final_path.string(), restored.error()));
  }
  return true;
}

std::expected<void, std::string> cleanup_store_temp_files(const StorePackagePaths& paths) {
  std::vector<std::string> errors;
  // Both removals are tried even if the first fails. Errors are joined with "；".
  for (const auto* path : {&paths.download_path, &paths.backup_path}) {
    if (auto removed = remove_file_if_exists(*path); !removed) {
      errors.push_back(fmt::format("{}: {}", path->string(), io_text(removed.error())));
    }
  }
  if (errors.empty()) return {};
  return std::unexpected(fmt::format("{}", fmt::join(errors, "；")));
}

std::string format_cleanup_error(const std::optional<std::error_code>& error) {
  if (!error) return {};
  return fmt::format("；失败包清理失败: {}", io_text(*error));
}

std::expected<void, std::string> write_pending_mark(const StorePackagePaths& paths,
                                                    std::string_view sha256, bool upgrade) {
  // Writes one line such as "<digest> upgrade\n" through os::replace_file, which read_pending_mark
  // parses back.
  return os::replace_file(paths.pending_path,
                          fmt::format("{} {}\n", sha256, upgrade ? "upgrade" : "first"));
}

void remove_stale_partial_downloads(const fs::path& apps_dir, std::string_view key) {
  const std::string prefix = fmt::format(".{}{}", key, kPartialMark);
  std::error_code ec;
  // A listing error ends the scan silently.
  for (fs::directory_iterator it(apps_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) remove_if_unlocked(it->path());
  }
}

std::vector<std::string> recover_interrupted_store_installs(const fs::path& apps_dir,
                                                            store::Store& store) {
  // The set merges the several leftovers of one key, so each key is repaired once, in sorted
  // order.
  std::set<std::string> keys;
  std::error_code ec;
  for (fs::directory_iterator it(apps_dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto key = key_of_leftover(it->path().filename().string());
    // Names whose derived key breaks the app key rule are skipped and left in place.
    if (key && is_valid_app_key(*key)) keys.insert(*key);
  }
  std::vector<std::string> repaired;
  for (const auto& key : keys) {
    const StorePackagePaths paths = store_package_paths(apps_dir, key);
    const auto mark = read_pending_mark(paths.pending_path);
    // Settled needs a readable mark and a source record with that key and digest.
    const bool settled = mark && settled_by_record(store, key, mark->sha256);
    (void)remove_file_if_exists(paths.download_path);
    remove_stale_partial_downloads(apps_dir, key);
    // With a backup present, the final file is kept only when the install settled and it is a
    // regular file. Otherwise the backup is put back.
    if (is_regular(paths.backup_path)) {
      // Nothing is loaded yet: keep the new package only when its install was settled.
      (void)recover_store_package_files(paths, settled && is_regular(paths.final_path));
    } else if (mark && !mark->upgrade && !settled) {
      (void)remove_file_if_exists(paths.final_path);
      if (auto cache = vkp::cache_dir_for_package(apps_dir, paths.final_path)) {
        fs::remove_all(*cache, ec);
      }
    }
    (void)remove_file_if_exists(paths.pending_path);
    sync_folder(apps_dir);
    // Every key found is reported, even when only leftovers were removed.
    repaired.push_back(key);
  }
  return repaired;
}

}  // namespace velkor::cloud
