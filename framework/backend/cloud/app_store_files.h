// The package files of one store app in the apps folder, and the small protocol that can
// always get back to the previous package:
//
//   {key}.vkp            the installed package (final file)
//   .{key}.vkp.dl        the downloaded package about to be committed (download file)
//   .{key}.vkp.bak       the previous package during an upgrade (backup file)
//   .{key}.vkp.pending   the mark of an install between its commit and its source record:
//                        "<sha256> first" or "<sha256> upgrade"
//   .{key}.vkp.part-*    a download being streamed; the downloader holds an exclusive flock
//
// The start-up loader loads only files with the extension "vkp", so none of the others is ever
// loaded. Every function here is synchronous; callers serialise them per process (the install
// lock). Texts are the ones the install replies carry.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velkor::store {
class Store;
}

namespace velkor::cloud {

struct StorePackagePaths {
  std::filesystem::path final_path;
  std::filesystem::path download_path;
  std::filesystem::path backup_path;
  std::filesystem::path pending_path;
};

StorePackagePaths store_package_paths(const std::filesystem::path& apps_dir, std::string_view key);

// Deletes a file; "not found" counts as success.
std::expected<void, std::error_code> remove_file_if_exists(const std::filesystem::path& path);

// Puts `replacement` in place of the existing file `replaced`, keeping the previous contents of
// `replaced` as `backup` (replaced, when it exists) when one is given; every step is flushed.
// Fails when `replaced` does not exist. Without a backup, a `replacement` that is a second name
// of `replaced` is removed. The text is the system's ("<why> (os error <n>)").
std::expected<void, std::string> replace_file_keep_backup(
    const std::filesystem::path& replaced, const std::filesystem::path& replacement,
    const std::optional<std::filesystem::path>& backup);

// What an interrupted install of this key left behind, repaired before a new one writes
// anything: the download file removed; a backup without final file moved back; a backup beside
// the final file removed when `keep_current` (the app runs well from the final file) and put
// back over it otherwise.
std::expected<void, std::string> recover_store_package_files(const StorePackagePaths& paths,
                                                             bool keep_current);

// Moves the complete, flushed download `partial` to the download path (removing an old one).
std::expected<void, std::string> place_download_file(const std::filesystem::path& download_path,
                                                     const std::filesystem::path& partial);

// Download file -> final file; true when a previous package was replaced (it is then the
// backup file). On a failure the previous package is put back.
std::expected<bool, std::string> commit_downloaded_package(const StorePackagePaths& paths);

// Backup file -> final file; false when there is no backup to restore.
std::expected<bool, std::string> restore_package_backup(const StorePackagePaths& paths);

// Removes the download and backup files.
std::expected<void, std::string> cleanup_store_temp_files(const StorePackagePaths& paths);

// "；失败包清理失败: <why>" for an error; "" for none.
std::string format_cleanup_error(const std::optional<std::error_code>& error);

// The pending mark: written (flushed) before the commit, removed once the install is settled.
std::expected<void, std::string> write_pending_mark(const StorePackagePaths& paths,
                                                    std::string_view sha256, bool upgrade);

// Partial downloads of `key` that no running download holds, removed.
void remove_stale_partial_downloads(const std::filesystem::path& apps_dir, std::string_view key);

// Run at start-up before any package is loaded: for every key with files left by an install
// that was cut off, brings the package files back to the last settled state. An install counts
// as settled once its source record (app.source.*) names the key with the pending mark's
// digest; otherwise the previous package comes back (an upgrade) or the new package and its
// cache folder go (a first install). Download, partial and pending files are removed. Running
// it twice changes nothing more. Returns the keys it repaired.
std::vector<std::string> recover_interrupted_store_installs(const std::filesystem::path& apps_dir,
                                                            store::Store& store);

}  // namespace velkor::cloud
