#include "cloud/app_store_install.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/app_store_catalogue.h"
#include "cloud/app_store_files.h"
#include "cloud/app_store_records.h"
#include "core/log.h"
#include "core/utf8.h"
#include "host/app_entry.h"
#include "host/app_host.h"
#include "host/apps.h"
#include "host/logs.h"
#include "host/package_cache.h"
#include "install/install.h"
#include "store/settings.h"
#include "vkp/format.h"
#include "vkp/unpack.h"

namespace velkor::cloud {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAdminTarget = "velkor_admin";

nlohmann::json reply(bool ok, std::string detail) {
  return nlohmann::json{{"detail", std::move(detail)}, {"ok", ok}};
}

// Unloads and removes every registered app loaded from `cache_dir`: only what this install
// placed there.
void drop_apps_from(host::AppHost& host, const std::optional<fs::path>& cache_dir) {
  if (!cache_dir) return;
  for (const auto& entry : host.list_apps()) {
    if (!host::same_path(entry->source(), *cache_dir)) continue;
    (void)host::unload_app(host, entry->name());
    if (host.find_app(entry->name()) == entry) (void)host.remove_app_entry(entry->name());
  }
}

// The steps after the download, under the install lock. The reply, and on success the loaded
// app's name.
struct Placed {
  nlohmann::json reply;
  std::optional<std::string> name;
};

Placed place_and_load(const StoreInstallContext& context, const std::string& key,
                      DownloadedPackage& package, const std::string& digest) {
  auto step = [&](InstallStep s) {
    if (context.at_step) context.at_step(s);
  };
  host::AppHost& host = *context.host;
  const StorePackagePaths paths = store_package_paths(context.apps_dir, key);
  std::optional<fs::path> cache_dir;
  if (auto dir = vkp::cache_dir_for_package(context.apps_dir, paths.final_path)) {
    cache_dir = std::move(*dir);
  }
  bool keep_current = false;
  if (auto current = host.find_app(key); current && cache_dir) {
    keep_current = current->status().kind != host::AppStatus::Kind::kFailed &&
                   host::same_path(current->source(), *cache_dir);
  }
  remove_stale_partial_downloads(context.apps_dir, key);
  if (auto recovered = recover_store_package_files(paths, keep_current); !recovered) {
    return {reply(false, fmt::format("恢复上次中断的安装失败: {}", recovered.error())), {}};
  }
  step(InstallStep::kRecovered);
  if (auto placed = place_download_file(paths.download_path, package.file()); !placed) {
    return {reply(false, placed.error()), {}};
  }
  package.released();
  step(InstallStep::kDownloadPlaced);
  std::error_code ec;
  const bool upgrade = fs::is_regular_file(fs::symlink_status(paths.final_path, ec));
  if (auto marked = write_pending_mark(paths, digest, upgrade); !marked) {
    (void)remove_file_if_exists(paths.download_path);
    return {reply(false, fmt::format("落盘失败: {}", marked.error())), {}};
  }
  step(InstallStep::kMarked);
  auto committed = commit_downloaded_package(paths);
  if (!committed) {
    (void)remove_file_if_exists(paths.pending_path);
    return {reply(false, fmt::format("落盘失败: {}", committed.error())), {}};
  }
  const bool had_old = *committed;
  step(InstallStep::kCommitted);
  (void)store::delete_setting(host.store(), fmt::format("app.disabled.{}", key));

  auto loaded = install::install_and_load_package(host, paths.final_path, key);
  if (loaded) {
    step(InstallStep::kLoaded);
    return {reply(true, ""), loaded->name};
  }
  std::string note;
  if (had_old) {
    auto restored = restore_package_backup(paths);
    if (!restored) {
      note = fmt::format("恢复旧包失败（备份已保留）: {}", restored.error());
    } else if (!*restored) {
      note = "旧包备份不存在，无法恢复";
    } else if (auto again = install::install_and_load_package(host, paths.final_path, key)) {
      note = fmt::format("已恢复并重新加载旧包 {}", again->name);
    } else {
      note = fmt::format("旧包已恢复，但重新加载失败: {}", again.error());
    }
  } else {
    // Only the app this install placed: the one loaded from the key's cache folder.
    drop_apps_from(host, cache_dir);
    std::optional<std::error_code> removal;
    if (auto removed = remove_file_if_exists(paths.final_path); !removed) removal = removed.error();
    if (cache_dir) fs::remove_all(*cache_dir, ec);
    (void)cleanup_store_temp_files(paths);
    note = fmt::format("首次安装失败，已清理未加载包{}", format_cleanup_error(removal));
  }
  (void)remove_file_if_exists(paths.download_path);
  (void)remove_file_if_exists(paths.pending_path);
  return {reply(false, fmt::format("验签/加载失败: {}；{}", loaded.error(), note)), {}};
}

}  // namespace

nlohmann::json store_install(const PlatformClient& client, const StoreInstallContext& context,
                             std::string_view appid) {
  if (!client.configured()) return reply(false, std::string(kNotConfiguredText));
  const std::string key(core::trim_unicode_space(appid));
  if (!is_valid_app_key(key)) return reply(false, std::string(kInvalidAppKeyText));
  auto detail = fetch_store_detail(client, key);
  if (!detail) return reply(false, fmt::format("获取商店详情失败: {}", detail.error()));
  const std::string version = string_member(*detail, "version");
  const std::string expected = string_member(*detail, "sha256");
  if (version.empty() || expected.empty()) {
    return reply(false, "商店详情缺少版本/哈希（该应用可能未上架）");
  }
  auto package = download_store_package(client, key, context.apps_dir, context.download_limits);
  if (!package) return reply(false, fmt::format("下载失败: {}", package.error()));
  const std::string digest = package->sha256;
  if (digest != expected || (package->header_digest && *package->header_digest != digest)) {
    return reply(false, "分发包哈希与商店登记不符，已丢弃（可能被篡改）");
  }
  // The package must bring in the app asked for: one naming another app would take that app's
  // place, its settings and its data. Read before anything is written; the host checks the
  // verified manifest again before it loads anything.
  if (auto head = vkp::read_package_head(package->file()); head && head->name != key) {
    return reply(false,
                 fmt::format("商店包声明的应用名 {} 与请求安装的 app_key {} 不一致，已拒绝安装",
                             core::quote_escaped(head->name), key));
  }
  if (context.at_step) context.at_step(InstallStep::kDownloaded);

  store::Store& store = client.store();
  Placed placed;
  {
    // One change of the app set at a time, with the console's app and developer routes.
    const auto changing = context.host->lock_app_changes();
    const StorePackagePaths paths = store_package_paths(context.apps_dir, key);
    placed = place_and_load(context, key, *package, digest);
    if (placed.name) {
      // The record settles the install, so it is written before the backup goes: an install
      // cut off from here on keeps the new package (recover_interrupted_store_installs).
      write_store_source_record(store, *placed.name, key, version, digest,
                                string_member(*detail, "name"), string_member(*detail, "summary"));
      if (context.at_step) context.at_step(InstallStep::kRecorded);
      if (auto cleaned = cleanup_store_temp_files(paths); !cleaned) {
        log::warn(kAdminTarget,
                  fmt::format("商店安装成功但清理临时/备份文件失败: {}", cleaned.error()),
                  {{"app", *placed.name}});
      }
      (void)remove_file_if_exists(paths.pending_path);
      if (context.at_step) context.at_step(InstallStep::kCleaned);
    }
  }
  if (!placed.name) return std::move(placed.reply);
  const std::string& name = *placed.name;
  merge_store_meta(store, name, string_member(*detail, "icon"), string_member(*detail, "usage_md"));
  host::record_audit(*context.audit, "console", "app.store.install", name,
                     fmt::format("商店安装 v{}（包哈希 {}…）", version, digest.substr(0, 8)));
  return reply(true, fmt::format("已安装并加载 v{}", version));
}

nlohmann::json store_uninstall(const PlatformClient& client, const StoreInstallContext& context,
                               std::string_view body_name) {
  const std::string name(core::trim_unicode_space(body_name));
  if (name.empty()) return reply(false, "缺少应用名");
  store::Store& store = client.store();
  auto value = read_config_value(store, fmt::format("{}{}", kSourcePrefix, name));
  if (!value) return reply(false, fmt::format("应用 {} 非商店安装，无来源记录", name));
  const std::string key =
      string_member(nlohmann::json::parse(*value, nullptr, /*allow_exceptions=*/false), "app_key");
  if (!key.empty() && !is_valid_app_key(key)) {
    return reply(false, "来源记录中的 app_key 非法，已拒绝操作（请检查本地数据）");
  }
  {
    // One change of the app set at a time, with the console's app and developer routes.
    const auto changing = context.host->lock_app_changes();
    (void)host::unload_app(*context.host, name);
    (void)context.host->remove_app_entry(name);
    if (!key.empty()) {
      const StorePackagePaths paths = store_package_paths(context.apps_dir, key);
      (void)remove_file_if_exists(paths.final_path);
      std::error_code ec;
      fs::remove_all(context.apps_dir / ".vkp-cache" / key, ec);
    }
  }
  delete_store_source_record(store, name);
  for (const char* prefix : {"app.bind.", "app.disabled.", "app.meta."}) {
    (void)store::delete_setting(store, fmt::format("{}{}", prefix, name));
  }
  // The binding in effect goes with its setting, so an app installed again under this name
  // serves every bot now, as it will after a restart.
  context.host->bindings().erase(name);
  host::record_audit(*context.audit, "console", "app.store.uninstall", name,
                     fmt::format("商店卸载（app_key {}）", key));
  return reply(true, "已卸载，重启后不再加载");
}

}  // namespace velkor::cloud
