#include "install/app_sources.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "core/utf8.h"
#include "host/loader.h"
#include "host/package_cache.h"
#include "install/install.h"
#include "manifest/manifest.h"
#include "os/own_entry.h"
#include "vkp/format.h"

namespace velkor::install {
namespace {

namespace fs = std::filesystem;

// The entries of `folder` in listing order; entries that cannot be read are left out, and so are
// those set aside ("moved-*"); a folder that cannot be listed gives none.
std::vector<fs::directory_entry> list_folder(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (os::is_set_aside_name(it->path().filename().string())) continue;
    entries.push_back(*it);
  }
  return entries;
}

bool is_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec);
}

bool holds_manifest(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / manifest::kManifestFileName, ec);
}

// Where an app folder lies, compared by path components like the host's developer flag.
enum class FolderPlace { kPackageCache, kAppsFolder, kDeveloperFolder, kElsewhere };

FolderPlace place_of(const host::AppHost& host, const fs::path& folder) {
  if (!folder.has_parent_path()) return FolderPlace::kElsewhere;
  const fs::path parent = folder.parent_path();
  if (parent == host.apps_dir() / vkp::kPackageCacheFolder) return FolderPlace::kPackageCache;
  if (parent == host.apps_dir()) return FolderPlace::kAppsFolder;
  if (parent == host.dev_dir()) return FolderPlace::kDeveloperFolder;
  return FolderPlace::kElsewhere;
}

}  // namespace

bool loads_unsigned_folders(const host::AppHost& host) { return host.dev_mode(); }

StartupSources list_startup_sources(const host::AppHost& host) {
  StartupSources sources;
  const bool unsigned_folders = loads_unsigned_folders(host);
  for (const auto& entry : list_folder(host.apps_dir())) {
    if (host::is_package_file(entry)) {
      sources.packages.push_back(entry.path());
    } else if (unsigned_folders && is_folder(entry) && holds_manifest(entry.path())) {
      sources.app_folders.push_back(entry.path());
    }
  }
  if (!unsigned_folders) return sources;
  for (const auto& entry : list_folder(host.dev_dir())) {
    if (is_folder(entry) && core::is_valid_utf8(entry.path().filename().string())) {
      sources.developer_folders.push_back(entry.path());
    }
  }
  return sources;
}

std::expected<AppSource, std::string> find_app_source(const host::AppHost& host,
                                                      std::string_view name,
                                                      bool look_for_package) {
  if (auto valid = manifest::validate_app_name(name); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (std::optional<fs::path> recorded = host.app_source_dir(name)) {
    switch (place_of(host, *recorded)) {
      case FolderPlace::kPackageCache:
        return AppSource{AppSource::Kind::kFolder, std::move(*recorded)};
      case FolderPlace::kAppsFolder:
      case FolderPlace::kDeveloperFolder:
        if (loads_unsigned_folders(host)) {
          return AppSource{AppSource::Kind::kFolder, std::move(*recorded)};
        }
        return std::unexpected(fmt::format("应用 {} 来自未签名目录 {}，仅在开发者模式下加载", name,
                                           recorded->string()));
      case FolderPlace::kElsewhere:
        return std::unexpected(fmt::format("应用 {} 的目录 {} 不在应用目录、解包缓存或 dev 目录内",
                                           name, recorded->string()));
    }
  }
  if (look_for_package) {
    if (auto package = host::find_app_package(host.apps_dir(), name)) {
      return AppSource{AppSource::Kind::kPackage, std::move(*package), std::string(name)};
    }
  }
  if (loads_unsigned_folders(host)) {
    return AppSource{AppSource::Kind::kFolder, host.apps_dir() / std::string(name)};
  }
  return std::unexpected(
      fmt::format("应用 {} 没有已验签的分发包（未签名的应用目录仅在开发者模式下加载）", name));
}

std::expected<void, std::string> load_app_source(host::AppHost& host, const AppSource& source) {
  if (source.kind == AppSource::Kind::kFolder) return host::load_app(host, source.path);
  auto installed = source.app.empty() ? install_and_load_package(host, source.path)
                                      : install_and_load_package(host, source.path, source.app);
  if (!installed) return std::unexpected(std::move(installed.error()));
  return {};
}

}  // namespace velkor::install
