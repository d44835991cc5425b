// Package files in the apps folder. (Their cache folders: vkp::cache_dir_for_package.)
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::host {

// A package file: a regular file whose extension is "vkp" in any ASCII case (not "x.vkp.bak",
// not a folder named "x.vkp").
bool is_package_file(const std::filesystem::directory_entry& entry);

// The package file of app `name` directly in `folder`: among the package files whose stem is
// valid UTF-8 and is `name` or begins with `name` followed by "-", the greatest path compared by
// bytes (so demo.vkp wins over demo-2.vkp, and demo-1.9.0.vkp over demo-1.10.0.vkp); never a
// file set aside ("moved-*"). None when there is none or the folder cannot be listed.
std::optional<std::filesystem::path> find_app_package(const std::filesystem::path& folder,
                                                      std::string_view name);

// False when `a` is none; otherwise true when both name the same path, compared component by
// component.
bool same_path(const std::optional<std::filesystem::path>& a, const std::filesystem::path& b);

}  // namespace velkor::host
