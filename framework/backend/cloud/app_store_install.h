// Installing, upgrading and uninstalling store apps. An install fetches the app's detail,
// streams its package, checks the digest, and then, under the process-wide install lock, repairs
// what an earlier install of the key left, commits the package as {key}.vkp (the previous one
// kept as the backup until the new one has loaded) and has the host verify, unpack and load it;
// a failed load puts the previous package back and loads it again. Only the app this install
// placed (loaded from the key's cache folder) is ever unloaded or removed.
//
// Every outcome is a reply {ok, detail}. Blocking: run them on a pool, never on the runtime.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cloud/app_store_download.h"
#include "cloud/client.h"

namespace velkor::host {
class AppHost;
class AuditRing;
}  // namespace velkor::host

namespace velkor::cloud {

// The points an install passes, in order, for tests that cut an install off in between.
enum class InstallStep : std::uint8_t {
  kDownloaded,      // the package is in its partial file, digest checked
  kRecovered,       // leftovers of an earlier install repaired
  kDownloadPlaced,  // the partial file is the download file
  kMarked,          // the pending mark is written
  kCommitted,       // the download is the final file (the previous one the backup)
  kLoaded,          // the host has loaded the new package
  kRecorded,        // the source record is written
  kCleaned,         // backup and download files removed
};

struct StoreInstallContext {
  std::filesystem::path apps_dir;
  std::shared_ptr<host::AppHost> host;
  std::shared_ptr<host::AuditRing> audit;
  StoreDownloadLimits download_limits = {};
  // Test hook: called at each step; null in the program.
  std::function<void(InstallStep)> at_step = {};
};

// POST /api/platform/store/install. Without a configured platform refuses with
// kNotConfiguredText, before anything else.
nlohmann::json store_install(const PlatformClient& client, const StoreInstallContext& context,
                             std::string_view appid);

// POST /api/platform/store/uninstall. The app's bot binding goes from the host as well as from
// the settings.
nlohmann::json store_uninstall(const PlatformClient& client, const StoreInstallContext& context,
                               std::string_view name);

}  // namespace velkor::cloud
