// Small filesystem helpers.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velkor::core {

// `base`/`name`, created with every missing parent; an existing folder is fine.
std::expected<std::filesystem::path, std::error_code> ensure_subdir(
    const std::filesystem::path& base, std::string_view name);

}  // namespace velkor::core
