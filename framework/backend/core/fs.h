// Small filesystem helpers.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velkor::core {

// `base`/`name`, created with every missing parent; an existing folder is fine.
std::expected<std::filesystem::path, std::error_code> ensure_subdir(
    const std::filesystem::path& base, std::string_view name);

// The whole content of the file at `path`, read to its end (interrupted reads are retried), or
// the error of open or read (its errno in the generic category). The read buffer is wiped before
// returning, so a secret read through it leaves no copy behind on the stack; wiping the returned
// text is the caller's business.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace velkor::core
