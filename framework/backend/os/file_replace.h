// Files that must never be seen half-written: written under a temporary name, flushed to disk,
// then moved into place by one rename or link.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkor::os {

// Creates `path`, which must not exist yet, with exactly `mode` (regardless of the umask),
// writes `bytes` and flushes them to disk. On a failure after creation the partial file is
// removed; a file that already existed is never touched. Errors name the operation, the path
// and the system error.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::string_view bytes, mode_t mode);

// Atomically replaces (or creates) `target` with a file holding `bytes` and exactly `mode`
// (the program's files are private to its user by default): a temporary file in the same
// folder, fsync, rename over `target`, fsync of the folder. Readers see either the old file or
// the complete new one; no temporary file is left behind.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::string_view bytes, mode_t mode = 0600);

enum class Placement { kCreated, kAlreadyExists };

// Gives the complete file `temp` the name `target` only when nothing named `target` exists:
// a hard link (or, where the filesystem has no hard links, a rename that refuses to replace),
// then a flush of the folder. Both must be in the same folder. Returns kAlreadyExists, leaving
// the existing `target` untouched, when another writer got there first. `temp` is removed in
// every case.
std::expected<Placement, std::string> place_without_replacing(const std::filesystem::path& temp,
                                                              const std::filesystem::path& target);

// Renames the file or folder `from` to `to` only when nothing named `to` exists (not even an
// empty folder, which a plain rename would silently replace), then flushes the folder of `to`.
// Both must be on one filesystem. Errors name the operation, `to` and the system error; a `to`
// that exists gives the text of EEXIST ("rename <to>: File exists").
std::expected<void, std::string> rename_without_replacing(const std::filesystem::path& from,
                                                          const std::filesystem::path& to);

}  // namespace velkor::os
