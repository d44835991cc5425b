// The program's folders and files are private to the user it runs as: folders are created with
// mode 0700 and files with 0600 (the process umask is 077 from the start, and files are created
// with explicit modes as well). What an older version left open to others is tightened once at
// start-up.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "console/src/app/folders.h"

namespace velkor::console {

// One folder or file whose mode was changed, and the mode it had.
struct TightenedPath {
  std::filesystem::path path;
  mode_t old_mode = 0;
};

// Takes the group and other permission bits (and set-id bits) away from the program's folders
// (Folders, root excepted) and from the files the program writes directly inside them: every
// regular file of logs, db, data and trust, and every regular file (the package files and
// their download and backup files) of apps. Symbolic links are never followed, and entries that
// belong to another user are left alone. Nothing below those folders is walked: app data
// folders, the package cache, developer folders and the webview's files keep their modes, out of
// other users' reach inside folders only the owner can enter. Returns what was changed, in the
// order it was done (a folder before its files); failures are skipped.
std::vector<TightenedPath> tighten_program_files(const Folders& folders);

// The same for the data-protection key (os/data_protection.h): its folder `key_folder`, then
// the key file in it.
std::vector<TightenedPath> tighten_protection_key(const std::filesystem::path& key_folder);

// An entry removed from one of the program's folders, and what it was: "符号链接", "FIFO",
// "套接字", "设备文件" or "未知类型".
struct RemovedEntry {
  std::filesystem::path path;
  std::string_view kind;
};

// Removes what the program never makes where it opens its own files by name: symbolic links and
// every other entry that is neither a regular file nor a folder, directly inside logs, db, data,
// cache and trust (another user able to write there once may have planted them; a link at
// cache/webview or cache/update goes too, and the folder is made anew). Nothing is followed or
// walked below. The developer folder and the apps folder are left as they are: a developer may
// link a folder there. Returns what was removed; failures are skipped.
std::vector<RemovedEntry> remove_planted_entries(const Folders& folders);

// An entry moved away from a name the program opens one of its own files at: where it stood,
// its new name, what it was ("目录", "其他用户的文件", or a kind of RemovedEntry) and its owner.
struct MovedAsideEntry {
  std::filesystem::path path;
  std::filesystem::path moved_to;
  std::string_view kind;
  uid_t owner = 0;
};

// Clears the names the program opens its own files at, which it cannot take over: the message
// log's journal files in db ("velkor.db-rows-<n>") and the daily log files in logs
// ("velkor-console.log.<YYYY-MM-DD>"). What stands there and is not a regular file of this
// user (a folder would turn the log or the message log off; another user's file would be
// refused) is renamed to "moved-<name>" in the same folder, or "moved-<name>-<k>" for the
// first k from 2 not taken: a name the program never opens or reads, kept for the owner to
// look at. Nothing is followed or walked below. Returns what was moved; failures are skipped.
std::vector<MovedAsideEntry> move_aside_from_own_names(const Folders& folders);

// What the start-up changed in the program's folders, to be logged once the log is open.
struct FolderCleaning {
  std::vector<TightenedPath> tightened;
  std::vector<RemovedEntry> removed;
  std::vector<MovedAsideEntry> moved;
};

// The start-up's cleaning, before anything opens, creates or lists a file in the folders (the
// store, the log, the web port's setting): the folders are closed to others first
// (tighten_program_files, then tighten_protection_key of `key_folder` when there is one), then
// what was planted in them goes (remove_planted_entries), and what stands at the
// program's own file names is moved aside (move_aside_from_own_names).
FolderCleaning clean_program_folders(const Folders& folders,
                                     const std::optional<std::filesystem::path>& key_folder);

}  // namespace velkor::console
