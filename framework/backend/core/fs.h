// Small filesystem helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velkor::core {

// `base`/`name`, created with every missing parent; an existing folder is fine.
std::expected<std::filesystem::path, std::error_code> ensure_subdir(
    const std::filesystem::path& base, std::string_view name);

// Creates the folder `path` and every missing folder above it with mode 0700 exactly, whatever
// the umask; folders that already exist are left as they are (links to folders followed). The
// error of mkdir, std::errc::not_a_directory when something else stands in the way, or none.
std::error_code create_private_folders(const std::filesystem::path& path);

// The whole content of the file at `path`, read to its end (interrupted reads are retried), or
// the error of open or read (its errno in the generic category). The read buffer is wiped before
// returning, so a secret read through it leaves no copy behind on the stack; wiping the returned
// text is the caller's business.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// The content of the regular file at `path` (links followed) when it holds at most `limit`
// bytes. At most `limit` + 1 bytes are ever read, so a huge file or one that grows while it is
// read costs little, and a FIFO or device is refused without blocking. Errors: those of open or
// read (errno, generic category), std::errc::invalid_argument for anything but a regular file,
// std::errc::file_too_large for a file over the limit.
std::expected<std::string, std::error_code> read_regular_file_at_most(
    const std::filesystem::path& path, std::size_t limit);

// The text of a failure of read_regular_file_at_most(`path`, `limit`) or of the readers below:
// "<path>: 是符号链接，不跟随" (ELOOP: a link not followed), "<path>: 不是普通文件",
// "<path>: 超过 <limit>B 上限", "<path>: 属于其他用户", or "<path>: " and the system's text of the
// error.
std::string read_failure_text(const std::filesystem::path& path, std::error_code error,
                              std::size_t limit);

// As read_regular_file_at_most, except that a `path` whose last component is a symbolic link is
// refused (std::errc::too_many_symbolic_link_levels) instead of followed, for a path that a
// request names: it cannot be pointed at another file through a link.
std::expected<std::string, std::error_code> read_regular_file_at_most_no_follow(
    const std::filesystem::path& path, std::size_t limit);

// As read_regular_file_at_most_no_follow, for a file the program itself wrote: one that belongs
// to another user is refused as well (std::errc::operation_not_permitted).
std::expected<std::string, std::error_code> read_own_file_at_most(const std::filesystem::path& path,
                                                                  std::size_t limit);

// As read_own_file_at_most, without a cap: the whole file however long (one the program lets
// grow for as long as it must, read back whole).
std::expected<std::string, std::error_code> read_own_file(const std::filesystem::path& path);

// The end of the program's own file at `path` (opened as read_own_file_at_most opens it, with the
// same refusals): its last `limit` bytes, or all of it when it is no longer, as it was when it was
// opened. At most `limit` bytes are read and held whatever the file's size, so a huge (or sparse)
// file costs no more than a small one.
struct FileTail {
  std::string bytes;
  std::uint64_t offset = 0;  // where `bytes` begin in the file: 0 when they are the whole file
};
std::expected<FileTail, std::error_code> read_own_file_tail(const std::filesystem::path& path,
                                                            std::size_t limit);

// Opens the program's own file `path` for appending, creating it with mode 0600 when missing,
// without following a link at its name: a symbolic link, a FIFO, a device or anything else that
// is not a regular file, a file of another user, and a file with another name as well (a hard
// link), are refused and left as they are (a FIFO is never waited on, a terminal never becomes
// the controlling one). The descriptor (close-on-exec) or the reason: "是符号链接，不跟随",
// "不是普通文件", "属于其他用户", "有其他硬链接", or the text of the error of open
// (open_error_text).
std::expected<int, std::string> open_own_file_for_append(const std::filesystem::path& path);

}  // namespace velkor::core
