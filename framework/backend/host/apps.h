// Unloading registered apps, and where developer apps live.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_entry.h"
#include "host/app_host.h"

namespace velkor::host {

// Stops the app: publishes Stopped, closes its event queue, removes its tools and calls its
// shutdown export (never while its event handler runs: see LoadedLibrary::shut_down). A
// resident app's library stays mapped for the life of the process. Succeeds for an app that is
// already unloaded; "应用 <name> 不存在" when no entry exists. The entry stays registered.
// Runs under the host's lock_app_changes(), so it waits for a load of the app still under way
// and then stops the copy that load started.
std::expected<void, std::string> unload_app(AppHost& host, std::string_view name);

// <dev folder>/<name> when that folder exists. Errors: "非法应用名: <name>" with the name quoted
// and escaped by core::quote_escaped (empty, or holding "*", ".", "/", ":", "\" or a control
// character), "开发中应用 <name> 不存在（<dev folder> 下无此目录）".
std::expected<std::filesystem::path, std::string> dev_app_dir(const AppHost& host,
                                                              std::string_view name);

}  // namespace velkor::host
