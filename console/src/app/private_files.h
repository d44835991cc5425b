// The program's folders and files are private to the user it runs as: folders are created with
// mode 0700 and files with 0600 (the process umask is 077 from the start, and files are created
// with explicit modes as well). What an older version left open to others is tightened once at
// start-up.
#pragma once

#include <sys/types.h>

#include <filesystem>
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

}  // namespace velkor::console
