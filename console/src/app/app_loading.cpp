#include "console/src/app/app_loading.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "admin/admin_context.h"
#include "admin/bot_config.h"
#include "cloud/app_store_files.h"
#include "cloud/app_store_records.h"
#include "console/src/state/framework_tasks.h"
#include "core/async/cancellation.h"
#include "core/log.h"
#include "core/mask.h"
#include "core/utf8.h"
#include "gateway/manager.h"
#include "host/app_entry.h"
#include "host/app_host.h"
#include "host/loader.h"
#include "host/logs.h"
#include "host/package_cache.h"
#include "install/app_sources.h"
#include "install/install.h"
#include "install/package_refusals.h"
#include "manifest/manifest.h"
#include "os/thread_name.h"
#include "qqapi/client.h"
#include "vkp/unpack.h"

namespace velkor::console {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "velkor_console_lib";

// A package dropped into the apps folder brings in the app its manifest names, unless that app
// comes from another source: a store app (app.source.<name>) loads only from its store package
// <app_key>.vkp, and an app already loaded in this run from another package or folder is not
// replaced. Otherwise such a package would take the app's place, its settings and its data.
std::expected<void, std::string> check_other_source(const host::AppHost& host,
                                                    const fs::path& package,
                                                    const vkp::UnpackedPackage& unpacked) {
  const std::string& name = unpacked.name;
  const auto record =
      cloud::read_config_value(host.store(), fmt::format("{}{}", cloud::kSourcePrefix, name));
  if (record) {
    const std::string key = cloud::string_member(
        nlohmann::json::parse(*record, nullptr, /*allow_exceptions=*/false), "app_key");
    if (!key.empty() && package.stem().string() != key) {
      return std::unexpected(
          fmt::format("分发包 {} 声明的应用 {} 是商店应用（app_key {}），只从其商店分发包加载；"
                      "如需改用此包，请先卸载该商店应用",
                      package.filename().string(), core::quote_escaped(name), key));
    }
  }
  if (const auto entry = host.find_app(name);
      entry && !host::same_path(entry->source(), unpacked.dir)) {
    return std::unexpected(fmt::format("分发包 {} 声明的应用 {} 已从 {} 加载，未覆盖",
                                       package.filename().string(), core::quote_escaped(name),
                                       entry->source() ? entry->source()->string() : "?"));
  }
  return {};
}

// Where each app loaded so far came from (a package file, or a folder), by app name.
using LoadedFrom = std::map<std::string, fs::path, std::less<>>;

void reject_package(host::AuditRing& audit, std::vector<install::PackageRefusal>& refusals,
                    const fs::path& package, const std::string& why, install::RefusalKind kind) {
  host::record_audit(audit, "host", "app.vkp.reject", package.string(), why);
  log::error(kTarget, fmt::format(".vkp 安装失败: {}", why), {{"vkp", package.string()}});
  refusals.push_back({package.filename().string(), why, kind});
}

// Each step below ends early once `stop` is fired: it is checked before every package, app and
// bot session, so nothing new starts after the program was asked to stop.
// The packages refused on the way are returned (for the console's pages), in listing order.
std::vector<install::PackageRefusal> load_packages(host::AppHost& host, host::AuditRing& audit,
                                                   const std::vector<fs::path>& packages,
                                                   const core::CancellationToken& stop,
                                                   LoadedFrom& loaded_from) {
  std::vector<install::PackageRefusal> refusals;
  std::vector<std::pair<fs::path, vkp::UnpackedPackage>> installed;
  for (const auto& package : packages) {
    if (stop.is_cancelled()) return refusals;
    auto unpacked = install::install_package_to_cache(host, package);
    if (!unpacked) {
      reject_package(audit, refusals, package, unpacked.error(),
                     install::unpack_refusal_kind(unpacked.error()));
      continue;
    }
    installed.emplace_back(package, std::move(*unpacked));
  }
  for (const auto& [package, unpacked] : installed) {
    if (stop.is_cancelled()) return refusals;
    const std::string& name = unpacked.name;
    const fs::path& folder = unpacked.dir;
    if (auto allowed = check_other_source(host, package, unpacked); !allowed) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      reject_package(audit, refusals, package, allowed.error(), install::RefusalKind::kNameTaken);
      continue;
    }
    if (auto loaded = host::load_app(host, folder); !loaded) {
      host::record_audit(audit, "host", "app.vkp.reject", name, loaded.error());
      log::error(kTarget, fmt::format("应用加载失败: {}", loaded.error()), {{"app", name}});
      // An app that failed before it was registered has no card on the apps page.
      if (!host.find_app(name)) {
        refusals.push_back(
            {package.filename().string(), loaded.error(), install::RefusalKind::kOther});
      }
      continue;
    }
    loaded_from.insert_or_assign(name, package);
    host::record_audit(audit, "host", "app.vkp.load", name, ".vkp 验签加载");
    log::info(kTarget, ".vkp 应用已验签加载", {{"app", name}});
  }
  return refusals;
}

void load_folder_apps(host::AppHost& host, const std::vector<fs::path>& folders,
                      const core::CancellationToken& stop, LoadedFrom& loaded_from) {
  for (const auto& folder : folders) {
    if (stop.is_cancelled()) return;
    if (auto loaded = host::load_app(host, folder); !loaded) {
      log::warn(kTarget, fmt::format("应用加载失败: {}", loaded.error()));
      continue;
    }
    for (const auto& entry : host.list_apps()) {
      if (host::same_path(entry->source(), folder))
        loaded_from.insert_or_assign(entry->name(), folder);
    }
  }
}

// A developer folder's app takes the place of an app of the same name loaded before it (from a
// package, such as one packed in the console, or from the apps folder): one WARN names both.
void load_developer_apps(host::AppHost& host, host::AuditRing& audit,
                         const std::vector<fs::path>& folders, const core::CancellationToken& stop,
                         const LoadedFrom& loaded_from) {
  for (const auto& folder : folders) {
    if (stop.is_cancelled()) return;
    const std::string name = folder.filename().string();
    if (auto manifest = manifest::ensure_dev_manifest(folder, name); !manifest) {
      log::warn(kTarget, fmt::format("开发中应用跳过: {}", manifest.error()), {{"app", name}});
      continue;
    }
    const auto earlier = loaded_from.find(name);
    if (auto loaded = host::load_app(host, folder); !loaded) {
      log::warn(kTarget, fmt::format("开发中应用加载失败: {}", loaded.error()), {{"app", name}});
      continue;
    }
    if (earlier != loaded_from.end()) {
      log::warn(kTarget,
                fmt::format("应用 {} 有两份：{} 与 {}；前者启动后已停止，运行的是后者（dev 目录）",
                            core::quote_escaped(name), earlier->second.string(), folder.string()),
                {{"app", name}});
    }
    host::record_audit(audit, "host", "app.dev.load", name, "开发中应用已加载（未验签）");
    log::info(kTarget, "开发中应用已加载（开发者模式）", {{"app", name}});
  }
}

void start_bot_sessions(const FrameworkState& state) {
  const admin::AdminContext& parts = *state.admin;
  for (const auto& bot : parts.bots->snapshot()) {
    if (state.shutdown->is_cancelled()) return;
    auto config = gateway::build_session_config(bot.bot_id, bot.app_secret, bot.intents,
                                                parts.token_store, parts.qq_api);
    if (auto started = parts.sessions->start_session(std::move(config)); !started) {
      log::error(kTarget, fmt::format("会话启动失败: {}", started.error()),
                 {core::bot_field(bot.bot_id)});
      continue;
    }
    log::info(kTarget, "机器人会话已启动", {core::bot_field(bot.bot_id)});
  }
}

}  // namespace

void load_apps(Shell& shell, const FrameworkState& state) {
  const auto started = std::chrono::steady_clock::now();
  auto& host = *state.admin->host;
  auto& audit = *state.admin->audit;
  const auto& stop = *state.shutdown;
  const auto stopped = [&] {
    if (!stop.is_cancelled()) return false;
    log::info(kTarget, "程序正在停止，应用与会话不再加载");
    return true;
  };
  // A store install cut off by the end of the last run is settled before any package loads.
  for (const auto& key : cloud::recover_interrupted_store_installs(host.apps_dir(), host.store())) {
    log::warn(kTarget, "已恢复上次中断的商店安装", {{"app_key", key}});
  }
  // Which packages and folders: the same decision as loading one app again from the console.
  const install::StartupSources sources = install::list_startup_sources(host);
  LoadedFrom loaded_from;
  auto refusals = load_packages(host, audit, sources.packages, stop, loaded_from);
  if (state.admin->package_refusals) state.admin->package_refusals->replace(std::move(refusals));
  load_folder_apps(host, sources.app_folders, stop, loaded_from);
  load_developer_apps(host, audit, sources.developer_folders, stop, loaded_from);
  if (stopped()) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  log::info(kTarget, "应用加载完成", {{"ms", ms}});
  shell.emit(kAppsReadyEvent, nullptr);

  start_bot_sessions(state);
  if (stopped()) return;
  shell.emit(kBotsReadyEvent, nullptr);
}

void load_apps_in_background(std::shared_ptr<Shell> shell,
                             std::shared_ptr<const FrameworkState> state) {
  std::packaged_task<void()> work([shell, state] {
    os::set_current_thread_name("velkor-app-load");
    load_apps(*shell, *state);
  });
  auto done = work.get_future();
  std::thread thread(std::move(work));
  auto& tasks = *state->tasks;
  std::lock_guard lock(tasks.mutex);
  tasks.loader_thread = std::move(thread);
  tasks.loader_done = std::move(done);
}

}  // namespace velkor::console
