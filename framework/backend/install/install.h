// Installing a signed package: its cache folder is chosen by the package cache's name rule,
// whatever still runs from that folder is unloaded, the package is verified and unpacked there
// and, for installs while the framework runs, the app is loaded. Both run under the host's
// lock_app_changes(), so no load or unload interleaves with an install.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "host/app_host.h"
#include "vkp/unpack.h"

namespace velkor::install {

// Unloads every app whose source folder is the package's cache folder, then verifies and
// unpacks the package there. Does not load. The first error: the name rule, a library from that
// folder still mapped after the unloads (a shutdown still pending, or a resident app; nothing is
// unpacked), or the unpack's (apps unloaded before a failed unpack stay unloaded).
std::expected<vkp::UnpackedPackage, std::string> install_package_to_cache(
    host::AppHost& host, const std::filesystem::path& package);

// install_package_to_cache, then load_app on the unpacked folder; the load's error when it fails
// (the unpacked files stay in the cache).
std::expected<vkp::UnpackedPackage, std::string> install_and_load_package(
    host::AppHost& host, const std::filesystem::path& package);

// The same for a package that must bring in app `app` (the store key asked for, the app the
// console enables): a verified package whose manifest names another app is refused before it is
// loaded, so no registered app of that name is unloaded or replaced, and its cache folder is
// removed again. The refusal, package_name_mismatch_text: "分发包 <file name> 声明的应用名
// "<name>" 与请求的 "<app>" 不一致，已拒绝" (both names quoted by core::quote_escaped).
std::expected<vkp::UnpackedPackage, std::string> install_and_load_package(
    host::AppHost& host, const std::filesystem::path& package, std::string_view app);

// The refusal of a package file whose manifest names `name` where `app` was asked for.
std::string package_name_mismatch_text(const std::filesystem::path& package, std::string_view name,
                                       std::string_view app);

}  // namespace velkor::install
