// Where the framework takes apps from. At start-up: every package file of the apps folder,
// verified and unpacked into the package cache; and, in developer mode only, the unsigned app
// folders: each folder directly inside the apps folder that holds a manifest.json, and each
// folder of the developer folder. When the console loads one app again (enable, restart) it
// takes the app from the same places and nowhere else, so an app that start-up would refuse
// cannot be brought in by hand.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_host.h"

namespace velkor::install {

// Unsigned app folders load only in developer mode: the host's flag, read at start-up.
bool loads_unsigned_folders(const host::AppHost& host);

// What start-up loads, each list in folder-listing order (a folder that cannot be listed gives
// an empty list): the package files of the apps folder; in developer mode, the folders directly
// inside the apps folder that hold a manifest.json (never the package cache or .trash), and the
// folders of the developer folder whose names are valid UTF-8. Both folder lists are empty
// outside developer mode. An entry set aside ("moved-*", os::is_set_aside_name) is never listed.
struct StartupSources {
  std::vector<std::filesystem::path> packages;
  std::vector<std::filesystem::path> app_folders;
  std::vector<std::filesystem::path> developer_folders;
};
StartupSources list_startup_sources(const host::AppHost& host);

// Where one app is loaded from again.
struct AppSource {
  enum class Kind { kPackage, kFolder };
  Kind kind = Kind::kFolder;
  std::filesystem::path path;  // the package file, or the app folder
  // For a package: the app it must bring in (the one asked for); empty: any.
  std::string app = {};

  bool operator==(const AppSource&) const = default;
};

// Where app `name` loads from again, in this order:
//   1. the folder the host records for the registered app: a package-cache folder (a verified
//      package unpacked in this run) always; a folder directly inside the apps folder or the
//      developer folder only in developer mode; any other folder never;
//   2. when `look_for_package`, the app's package file in the apps folder (find_app_package),
//      which must name the app itself (AppSource::app);
//   3. in developer mode, the folder named after the app in the apps folder.
// Errors: the app-name rule's text (manifest::validate_app_name) before anything else;
// "应用 <name> 来自未签名目录 <folder>，仅在开发者模式下加载";
// "应用 <name> 的目录 <folder> 不在应用目录、解包缓存或 dev 目录内";
// "应用 <name> 没有已验签的分发包（未签名的应用目录仅在开发者模式下加载）".
std::expected<AppSource, std::string> find_app_source(const host::AppHost& host,
                                                      std::string_view name, bool look_for_package);

// Loads the app from `source`: a package through install_and_load_package (verified and
// unpacked first; one that names another app than source.app is refused before it is loaded,
// so it can never replace that other app), a folder through host::load_app. The failure text
// of either.
std::expected<void, std::string> load_app_source(host::AppHost& host, const AppSource& source);

}  // namespace velkor::install
