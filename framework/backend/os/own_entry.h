// What the program takes for its own in its folders, and what it does with the rest. One rule,
// used by everything that reads, opens or loads there: an entry is the program's own when it
// belongs to the account the program runs as (its effective uid), to root, or to the owner of the
// program folder (the folder of the executable, whose owner can replace the executable anyway),
// and, for a regular file, when it has no other name (a hard link takes what is written to it, or
// a mode given to it, to a file elsewhere). Anything else is never read, written or loaded: it is
// moved aside to a name the program never opens, kept for the operator to look at; a symbolic
// link or a special file (FIFO, socket, device) is removed instead.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace velkor::os {

// True for the program's effective uid, root, and the owner of the program folder (looked up
// once, from /proc/self/exe; the effective uid alone when it cannot be).
bool is_program_account(uid_t uid);

// True when an account other than the program's (is_program_account) can write the entry `info`
// describes through its mode: the others' write bit, or the group's write bit for a group that
// has a member other than the program's accounts (one that lists it among its groups, or has it
// as its primary group). A private group, as umask 002 leaves a user's folders, is harmless; a
// group that cannot be looked up counts as shared. The group and password databases are read at
// every call, so a member added since is seen.
bool others_can_write(const struct stat& info);

// True when no account but the program's has `gid` as its primary group or lists it among its
// groups (what others_can_write asks of a group's write bit).
bool group_is_private(gid_t gid);

// Why the entry `info` (from lstat, not followed) is not the program's own, or none when it is:
// "其他用户的<kind>" for an entry of another account, "有其他硬链接的文件" for a regular file with
// more links than `names_here`, the names the caller saw it under in its own folder (the
// program keeps a second name of a file beside the first for a while, as a backup). <kind> is
// what entry_kind_text says.
std::optional<std::string> foreign_entry_reason(const struct stat& info, nlink_t names_here = 1);

// What `type` (S_IFMT bits) is, as the log names it: "文件", "目录", "符号链接", "FIFO",
// "套接字", "设备文件" or "未知类型".
std::string_view entry_kind_text(mode_t type);

// Why `file`, a path below the folder `folder`, may not be read or loaded as the program's own,
// or none when it may: the folder, every folder between it and the file, and the file must each
// belong to one of the program's accounts, as named and (for a link) where it leads; a folder
// must be closed to others' writing (others_can_write, unless it has the sticky bit);
// the file must be a regular file with no other name, closed to others' writing as well (a
// missing file or folder is no reason: only those accounts can put one there). Once this holds,
// no other account can change what `file` names, nor (through its mode) what it holds.
// The reason: "<path>: " and "其他用户的<kind>（uid=<n>）", "其他用户可写的目录，请运行 chmod
// go-w <path>", "其他用户可写的文件，请运行 chmod go-w <path>" (the path in single quotes when a
// shell would read a character of it specially), "有其他硬链接的文件", "不是普通文件" or the
// system's text of the error of lstat or stat.
std::optional<std::string> not_own_path(const std::filesystem::path& folder,
                                        const std::filesystem::path& file);

// An entry taken away from one of the program's folders: where it stood, where it went (empty
// when it was removed: a link or a special file), why ("其他用户的目录", "有其他硬链接的文件",
// ...) and its owner.
struct SetAside {
  std::filesystem::path path;
  std::filesystem::path moved_to;
  std::string reason;
  uid_t owner = 0;
};

// Takes the entry `name` of the folder open at `dir` out of the way: a link or a special file is
// removed, anything else renamed to "moved-<name>" when that is free, otherwise to
// "moved-<name>-<16 random hex digits>" (a name nobody can take in advance; a new one is drawn
// while one is taken), never replacing what stands at the new name. Nothing is followed. The new
// name (empty when removed), or the error (errno) of the rename or unlink: a set-aside never
// fails for want of a free name.
std::expected<std::string, std::error_code> set_aside_at(int dir, const std::string& name,
                                                         mode_t type);

// Why an own file could not be opened or read: the error (errno; EPERM for a file refused by
// not_own_file) and the text, "<path>: " and the reason.
struct OwnFileError {
  std::error_code code;
  std::string text;
};

// The content of the file at `path`, at most `limit` bytes, read through one descriptor that
// was checked with not_own_file after it was opened (a link at the last part of `path` is not
// followed, a FIFO does not block). Errors: ENOENT for a missing file, EPERM with the reason of
// not_own_file, EFBIG "<path>: 超过 <limit>B 上限", or the error of open or read.
std::expected<std::string, OwnFileError> read_own_file(const std::filesystem::path& path,
                                                       std::size_t limit);

// Makes `path` a folder of the program's own, for a folder the program hands out or loads from:
// a missing one is made with mode 0700 (and the folders above it as create_private_folders
// does); a folder of the program's own that others can write (others_can_write) loses every
// bit for group and others, or, when the program may not change its mode (root's folder for a
// program run by another account), is set aside like what is not the program's own: another
// account's folder with all it holds, a hard-linked file, a link even to a folder of the
// program's. A fresh folder is made in place of what was set aside. What was set aside (for the
// caller to log with WARN), or the error (errno) of setting aside or making the folder.
std::expected<std::optional<SetAside>, std::error_code> claim_own_folder(
    const std::filesystem::path& path);

// Why the file open at a descriptor, whose fstat gave `info` and which was opened at `path`
// without following a link there, may not be read or loaded as the program's own, or none when it
// may: it must be a regular file of one of the program's accounts with no other name, closed to
// others' writing. The reason, as not_own_path gives it for a file: "<path>: " and
// "其他用户的<kind>（uid=<n>）", "不是普通文件", "有其他硬链接的文件" or "其他用户可写的文件，
// 请运行 chmod go-w <path>".
std::optional<std::string> not_own_file(const std::filesystem::path& path, const struct stat& info);

// As not_own_path, for a folder `inner` inside `folder` (or `folder` itself) instead of a file:
// `folder`, `inner` and every folder between them are judged as not_own_path judges the folders
// on the way to a file.
std::optional<std::string> not_own_folder(const std::filesystem::path& folder,
                                          const std::filesystem::path& inner);

// True for a name the program gives an entry it set aside ("moved-..."): whatever stands under
// such a name is another account's, or was, and is never listed as an app, read or loaded.
bool is_set_aside_name(std::string_view name);

}  // namespace velkor::os
