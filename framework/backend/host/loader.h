// Turning an app folder into a running app: manifest, library, exports, ABI check, data
// folder, request context, initialisation, event thread, tools, audit.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_host.h"
#include "manifest/manifest.h"

namespace velkor::host {

// The refusal of a load once the host stopped loading (AppHost::stop_loading).
inline constexpr std::string_view kLoadingStoppedText = "程序正在停止，应用不再加载";

// Loads the app in `folder` and registers it; returns the failure text otherwise. Blocking:
// the library's start-up code and the app's init export run on the calling thread, under the
// host's lock_app_changes() (so a load waits for any other load or unload to end).
//
// Nothing of a folder that is not the program's own is read (os::not_own_path from the folder
// above it: "应用代码目录不属于本程序: <reason>"), nor a library loaded that is not
// ("动态库不属于本程序: <reason>"), others' write permission included. A developer app (a folder
// of the developer folder) is mapped from a private copy of its library made at this load, under
// <root>/cache/dev-load (os::load_library_copy): what is written to the file afterwards never
// reaches the code that runs. Other apps are mapped from their library's path.
//
// Refused before anything else once the host stopped loading (kLoadingStoppedText).
// Failures before registration change nothing (except that an older copy of the app may
// already have been unloaded); failures after it leave the entry Failed with the same text.
// Refused after registration: a library still mapped from an earlier load (its shutdown is still
// pending, or a call still holds it), and a library that could never be unmapped or would share
// its statics with other apps (STB_GNU_UNIQUE symbols; DF_1_NODELETE unless the app is
// resident).
std::expected<void, std::string> load_app(AppHost& host, const std::filesystem::path& folder);

// The bots an app serves (BotBindings::serves, the one rule): every configured bot when the
// app has no binding or an empty one, otherwise the configured bots that the binding lists; in
// `bot_ids` order.
std::vector<std::string> resolve_app_bots(const BotBindings& bindings, std::string_view name,
                                          const std::vector<std::string>& bot_ids);

// The library file of an app: the manifest's entry joined to the folder; else
// <folder>/<name>.so or <folder>/lib<name>.so; else the one .so file found below the folder
// (or, among several, the first whose stem is <name> or lib<name>).
std::expected<std::filesystem::path, std::string> find_app_library(
    const std::filesystem::path& folder, const manifest::ManifestFile& manifest);

}  // namespace velkor::host
