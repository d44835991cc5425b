// The program's folders and files are private to the user it runs as: folders are created with
// mode 0700 and files with 0600 (the process umask is 077 from the start, and files are created
// with explicit modes as well). What an older version left open to others is tightened at
// start-up, and what is not the program's own in them (os/own_entry.h) is set aside before
// anything reads, opens or loads it; what cannot be refuses the start.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/src/app/folders.h"
#include "os/own_entry.h"

namespace velkor::console {

// One folder or file whose mode was changed, and the mode it had.
struct TightenedPath {
  std::filesystem::path path;
  mode_t old_mode = 0;
};

// Why an entry of the program's folders could not be set aside, removed or closed to others:
// where it stands, and the reason (the system's text of the error).
struct CleaningFailure {
  std::filesystem::path path;
  std::string reason;
};

// The text a start-up refused for `failure` shows: "无法处理程序目录中的条目：{path}（{reason}）"
// and what to do.
std::string cleaning_failure_text(const CleaningFailure& failure);

// Takes the group and other permission bits (and set-id bits) away from the program's folders
// (Folders, root excepted) and from the files the program writes directly inside them: every
// regular file of logs, db, data and trust, and every regular file (the package files and
// their download and backup files) of apps. Symbolic links are never followed; entries that
// belong to another user are looked at (fstatat) but never opened, and they and files with
// another name (hard links) are left alone. What is below those folders is for
// set_aside_foreign_entries. Returns what was changed, in the order it was done (a folder before
// its files); a folder of the program's own that others can write (os::others_can_write) and
// whose mode could not be changed goes into `failed` when one is given.
std::vector<TightenedPath> tighten_program_files(const Folders& folders,
                                                 std::vector<CleaningFailure>* failed = nullptr);

// The same for the data-protection key (os/data_protection.h): its folder `key_folder`, then
// the key file in it.
std::vector<TightenedPath> tighten_protection_key(const std::filesystem::path& key_folder);

// An entry removed from one of the program's folders, what it was: "符号链接", "FIFO",
// "套接字", "设备文件" or "未知类型", and its owner.
struct RemovedEntry {
  std::filesystem::path path;
  std::string_view kind;
  uid_t owner = 0;
};

// Removes what the program never makes where it opens its own files by name: symbolic links and
// every other entry that is neither a regular file nor a folder, directly inside logs, db, data,
// cache and trust (another user able to write there once may have planted them; a link at
// cache/webview or cache/update goes too, and the folder is made anew). Nothing is followed or
// walked below. The developer folder and the apps folder are left as they are: a developer may
// link a folder there. Returns what was removed; what could not be removed goes into
// `failed`.
std::vector<RemovedEntry> remove_planted_entries(const Folders& folders,
                                                 std::vector<CleaningFailure>& failed);

// An entry moved away from a name the program opens one of its own files at: where it stood,
// its new name, what it was ("目录", "其他用户的文件", or a kind of RemovedEntry) and its owner.
struct MovedAsideEntry {
  std::filesystem::path path;
  std::filesystem::path moved_to;
  std::string_view kind;
  uid_t owner = 0;
};

// Clears the names the program opens its own files at, which it cannot take over: the database
// file and its "-wal", "-shm" and "-journal" files and the message log's journal files
// ("velkor.db-rows-<n>") in db, the daily log files in logs ("velkor-console.log.<YYYY-MM-DD>"),
// and the trusted keys and the developer key in trust ("keys.json", "dev_key.json"). What stands
// there and is not a regular file of the program's own (os::foreign_entry_reason: a folder would
// turn the log or the message log off, another account's file or a hard link would be refused)
// is set aside with os::set_aside_at: a name the program never opens or reads, kept for the
// owner to look at. A file of root's or of the program folder's owner stays: it is the
// program's own, and one the program cannot write ends the start where it is used. Nothing is
// followed or walked below. Returns what was moved; what could not be goes into `failed`.
std::vector<MovedAsideEntry> move_aside_from_own_names(const Folders& folders,
                                                       std::vector<CleaningFailure>& failed);

// What the start-up changed in the program's folders, to be logged once the log is open, and
// what it could not: a start with failures is refused (cleaning_failure_text of the first).
struct FolderCleaning {
  std::vector<TightenedPath> tightened;
  std::vector<RemovedEntry> removed;
  std::vector<MovedAsideEntry> moved;
  std::vector<os::SetAside> set_aside;
  std::vector<CleaningFailure> failed;
};

// Sets aside (os::set_aside_at) what is not the program's own (os::foreign_entry_reason)
// directly inside its folders, and at every depth inside the folders it hands out or loads from:
// each folder in data (an app's data folder), cache/webview, apps/.vkp-cache (the package
// folders in it), each folder in dev (not through a link). Directly inside the program's folders
// a special file goes as well, and so does a link but in apps and dev (a developer's own links
// stay); inside the folders handed out, what the program's accounts made stays, links included.
// There, each folder is closed to others before what it holds is looked at, and every entry of
// the program's own that others can write (os::others_can_write) loses every bit for group and
// others (into `done.tightened`), or is set aside when its mode cannot be changed. A file's names
// in the same folder count as its own (os::foreign_entry_reason's `names_here`); what was set
// aside before ("moved-<name>") stays. Nothing is followed, no entry of another account opened.
// The walk has no bound on depth; a folder handed out that holds more than a million entries
// is a failure naming it. What was set aside goes into `done.set_aside`, what could not be into
// `done.failed`.
void set_aside_foreign_entries(const Folders& folders, FolderCleaning& done);

// The start-up's cleaning, before anything opens, creates or lists a file in the folders (the
// store, the log, the web port's setting): a program folder of another account is set aside
// whole first (for the start-up to make anew), then the folders are closed to others
// (tighten_program_files, then tighten_protection_key of `key_folder` when there is one), then
// what was planted in them goes (remove_planted_entries), what stands at the program's own file
// names is moved aside (move_aside_from_own_names), then what is not the program's own
// elsewhere (set_aside_foreign_entries). Every failure is in `failed`: none is skipped.
FolderCleaning clean_program_folders(const Folders& folders,
                                     const std::optional<std::filesystem::path>& key_folder);

}  // namespace velkor::console
