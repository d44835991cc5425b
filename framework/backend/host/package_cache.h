// Package files in the apps folder. (Their cache folders: vkp::cache_dir_for_package.)
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::host {

// The package file of app `name` directly in `folder`: among the regular files with the
// extension "vkp" (any ASCII case) whose stem is `name` or begins with `name` followed by "-",
// the greatest path compared by bytes (so demo.vkp wins over demo-2.vkp, and demo-1.9.0.vkp
// over demo-1.10.0.vkp). None when there is none or the folder cannot be listed.
std::optional<std::filesystem::path> find_package_file(const std::filesystem::path& folder,
                                                       std::string_view name);

// False when `a` is none; otherwise true when both name the same path, compared component by
// component.
bool same_path(const std::optional<std::filesystem::path>& a, const std::filesystem::path& b);

}  // namespace velkor::host
