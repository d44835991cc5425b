#include "host/loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/ascii.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/version.h"
#include "host/app_entry.h"
#include "host/app_host_internal.h"
#include "host/apps.h"
#include "host/dispatch.h"
#include "os/own_entry.h"
#include "os/shared_library.h"
#include "proto/codec.h"
#include "store/settings.h"

namespace velkor::host {
namespace {

namespace fs = std::filesystem;
namespace v2 = ::velkor::app::v2;

constexpr std::string_view kTarget = "velkor_host::host";

// The extension without its dot ("" when none).
std::string extension_of(const fs::path& file) {
  std::string ext = file.extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Depth first, each folder's entries in ascending byte order of their names.
std::expected<void, std::string> collect_libraries(const fs::path& folder,
                                                   std::vector<fs::path>& found) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec)
    return std::unexpected(fmt::format("扫描应用目录失败: {}: {}", folder.string(), ec.message()));
  std::ranges::sort(entries, {},
                    [](const fs::directory_entry& e) { return e.path().filename().string(); });
  for (const auto& entry : entries) {
    if (os::is_set_aside_name(entry.path().filename().string())) continue;
    const auto status = entry.symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(status)) {
      if (auto r = collect_libraries(entry.path(), found); !r) return r;
    } else if (entry.is_regular_file(ec) &&
               core::ascii_iequals(extension_of(entry.path()), manifest::kLibraryExtension)) {
      found.push_back(entry.path());
    }
  }
  return {};
}

std::string lib_stem(std::string_view name) { return fmt::format("lib{}", name); }

// Manifest tools into the tools registry, first registrant wins.
void register_tools(AppHost& host, const manifest::ManifestFile& manifest) {
  for (const manifest::ToolDecl& tool : manifest.tools) {
    std::string parameters;
    if (!tool.parameters.is_null()) {
      try {
        parameters = tool.parameters.dump();
      } catch (const nlohmann::json::exception&) {
        parameters.clear();
      }
    }
    const std::string name(core::trim_unicode_space(tool.name));
    auto holder = AppHostInternals::tools(host).try_register(
        name, RegisteredTool{manifest.name, tool.description, std::move(parameters)});
    if (holder) {
      log::warn(kTarget, "工具名冲突：先到先得，忽略后注册者",
                {{"tool", name}, {"new_app", manifest.name}, {"holder", *holder}});
    } else {
      log::info(kTarget, "框架级工具已注册", {{"tool", name}, {"app", manifest.name}});
    }
  }
}

// Refuses a library while the previous copy's shutdown is pending or its mapped copy is still in
// the process (a call still holds it), and one that could never be unmapped or would share
// statics with other apps. A resident app (`persist`) stays mapped by design: its own earlier
// copy and DF_1_NODELETE are accepted. A file that cannot be inspected is left to dlopen, which
// reports it better.
std::expected<void, std::string> check_library_can_load(const fs::path& file, bool persist,
                                                        bool old_shutdown_pending) {
  if (old_shutdown_pending || (!persist && os::library_resident(file.string()))) {
    return std::unexpected(fmt::format(
        "旧实例的动态库尚未卸载（shutdown 未完成或仍在调用中），请稍后重试: {}", file.string()));
  }
  auto traits = os::inspect_library_file(file.string());
  if (!traits) return {};
  if (traits->gnu_unique) {
    return std::unexpected(
        fmt::format("动态库含 STB_GNU_UNIQUE 符号（无法卸载，且与其他应用共享静态变量），请用 "
                    "-fno-gnu-unique 重新构建: {}",
                    file.string()));
  }
  if (traits->nodelete && !persist) {
    return std::unexpected(fmt::format(
        "动态库标记为 NODELETE（无法卸载），请去掉 -z nodelete 或在 manifest 声明 persist: {}",
        file.string()));
  }
  return {};
}

// Where developer libraries are copied to while they load: the cache folder beside the
// developer folder (<root>/cache/dev-load).
fs::path developer_copies_folder(const AppHost& host) {
  const fs::path root = host.dev_dir().has_parent_path() ? host.dev_dir().parent_path() : ".";
  return root / "cache" / "dev-load";
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

}  // namespace

std::vector<std::string> resolve_app_bots(const BotBindings& bindings, std::string_view name,
                                          const std::vector<std::string>& bot_ids) {
  std::vector<std::string> out;
  for (const auto& id : bot_ids) {
    if (bindings.serves(name, id)) out.push_back(id);
  }
  return out;
}

std::expected<fs::path, std::string> find_app_library(const fs::path& folder,
                                                      const manifest::ManifestFile& manifest) {
  if (!manifest.entry.empty()) return folder / manifest.entry.front();
  const std::string& name = manifest.name;
  for (const std::string& stem : {name, lib_stem(name)}) {
    fs::path candidate = folder / fmt::format("{}.{}", stem, manifest::kLibraryExtension);
    if (regular_file_at(candidate)) return candidate;
  }
  std::vector<fs::path> found;
  if (auto walked = collect_libraries(folder, found); !walked) {
    return std::unexpected(fmt::format("entry 未声明: {}", walked.error()));
  }
  if (found.empty()) {
    return std::unexpected(fmt::format("清单缺少 entry 且目录内未找到 {} 产物（.{}）",
                                       folder.string(), manifest::kLibraryExtension));
  }
  if (found.size() == 1) return found.front();
  for (const auto& file : found) {
    const std::string stem = file.stem().string();
    if (stem == name || stem == lib_stem(name)) return file;
  }
  std::vector<std::string> paths;
  for (const auto& file : found) paths.push_back(file.string());
  return std::unexpected(
      fmt::format("entry 未声明: {}",
                  fmt::format("目录内多个 .{} 产物无法定夺（{}），请在 manifest 显式声明 entry",
                              manifest::kLibraryExtension, fmt::join(paths, ", "))));
}

std::expected<void, std::string> load_app(AppHost& host, const fs::path& folder) {
  const auto changing = host.lock_app_changes();
  if (host.loading_stopped()) return std::unexpected(std::string(kLoadingStoppedText));
  // 1-2: manifest and its checks (which refuse names that are unsafe as folder names). Nothing of
  // a folder or manifest that is not the program's own is read.
  const fs::path above = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  if (auto why = os::not_own_path(above, folder / manifest::kManifestFileName)) {
    log::warn(kTarget, "应用代码目录不属于本程序，不读取也不加载", {{"reason", *why}});
    return std::unexpected(fmt::format("应用代码目录不属于本程序: {}", *why));
  }
  auto read = manifest::read_manifest_file(folder);
  if (!read) return std::unexpected(fmt::format("清单读取失败: {}", read.error()));
  manifest::ManifestFile manifest = std::move(*read);
  if (auto ok = manifest::validate_manifest(manifest); !ok) return std::unexpected(ok.error());
  const std::string name = manifest.name;

  // 3: developer flag.
  const fs::path parent = folder.parent_path();
  const bool developer = folder.has_parent_path() && parent == host.dev_dir();

  // An older copy with a library goes first, before any entry replaces its own: otherwise its
  // event thread, library and tools would be left with no entry to stop them. Its shutdown may
  // still wait for an event handler (and would then run on any instance sharing its library);
  // the new entry remembers that copy for the next load while anyone holds it.
  std::weak_ptr<LoadedLibrary> unloaded;
  bool old_shutdown_pending = false;
  if (auto old = host.find_app(name)) {
    if (old->library_ref()) (void)unload_app(host, name);
    if (auto held = old->unloaded_library_ref()) {
      old_shutdown_pending = held->shutdown_pending();
      unloaded = held;
    }
  }

  // Persistent disabled mark.
  if (store::get_setting(host.store(), fmt::format("app.disabled.{}", name)) == "1") {
    log::info(kTarget, "应用已停用（持久化标记），登记跳过", {{"app", name}});
    auto disabled =
        std::make_shared<AppEntry>(std::move(manifest), developer, folder, AppStatus::disabled());
    disabled->set_unloaded_library(unloaded);
    AppHostInternals::registry(host).insert(name, std::move(disabled));
    return {};
  }

  // 6: the library file.
  auto library_path = find_app_library(folder, manifest);
  if (!library_path) return std::unexpected(library_path.error());

  // 7: register.
  auto entry = std::make_shared<AppEntry>(manifest, developer, folder, AppStatus::starting());
  entry->set_unloaded_library(unloaded);
  AppHostInternals::registry(host).insert(name, entry);
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    set_app_status(entry->status_cell(), AppStatus::failed(why));
    return std::unexpected(std::move(why));
  };

  // 8: a library for this system.
  if (!core::ascii_iequals(extension_of(*library_path), manifest::kLibraryExtension)) {
    return fail(fmt::format(
        "该应用未提供当前系统（{}）版本：需要 .{}，包内是 {}。请安装含 Linux .so 的商店分发包。",
        manifest::kEntrySystemKey, manifest::kLibraryExtension, library_path->string()));
  }

  // A library must be gone from the process when its app is unloaded, and a new copy must never
  // be the old one: dlopen of a path still mapped hands back the old code and its state.
  if (auto checked = check_library_can_load(*library_path, manifest.persist, old_shutdown_pending);
      !checked) {
    return fail(std::move(checked.error()));
  }

  // 9: map it, by a path only the program's accounts can change, checked right before.
  if (auto why = os::not_own_path(above, *library_path)) {
    log::warn(kTarget, "动态库不属于本程序，不加载", {{"app", name}, {"reason", *why}});
    return fail(fmt::format("动态库不属于本程序: {}", *why));
  }
  // A developer's library is mapped from a private copy: a descriptor another account kept
  // open on it, from a time its folder was open, cannot change the code once it runs.
  const auto map_start = std::chrono::steady_clock::now();
  auto module = developer ? os::load_library_copy(*library_path, developer_copies_folder(host))
                          : os::load_library_quiet(library_path->string());
  if (!module) {
    return fail(fmt::format("动态库加载失败 {}: {}", library_path->string(), module.error()));
  }
  log::info(kTarget, "动态库加载完成（dlopen 与其初始化）", {{"ms", elapsed_ms(map_start)}});
  // From here on a failure releases the module unless the app is resident.
  auto fail_mapped = [&](std::string why) {
    if (manifest.persist) (void)module->release();
    module->reset();
    return fail(std::move(why));
  };

  // 10: exports.
  auto abi_version = lookup_abi_version_export(*module);
  if (!abi_version) {
    return fail_mapped(fmt::format("缺少导出 velkor_app_abi_version: {}", abi_version.error()));
  }
  auto init = lookup_init_export(*module);
  if (!init) return fail_mapped(fmt::format("缺少导出 velkor_app_init: {}", init.error()));
  auto on_event = lookup_on_event_export(*module);
  if (!on_event) {
    return fail_mapped(fmt::format("缺少导出 velkor_app_on_event: {}", on_event.error()));
  }
  auto shutdown = lookup_shutdown_export(*module);
  if (!shutdown) {
    return fail_mapped(fmt::format("缺少导出 velkor_app_shutdown: {}", shutdown.error()));
  }
  auto on_ui_action = lookup_on_ui_action_export(*module);

  // 11: ABI version. A fault in the export is reported as a mismatch.
  auto version = call_app_abi_version_guarded(*abi_version);
  if (!version) {
    return fail_mapped(fmt::format("ABI 版本不符: 应用=崩溃 code=0x{:08x} 框架={}", version.error(),
                                   kFrameworkAbiVersion));
  }
  if (*version != kFrameworkAbiVersion) {
    return fail_mapped(
        fmt::format("ABI 版本不符: 应用={} 框架={}", *version, kFrameworkAbiVersion));
  }

  // 12: data folder, a fresh one in place of what is not the program's own.
  const fs::path data_dir = host.data_dir() / name;
  auto claimed = os::claim_own_folder(data_dir);
  if (!claimed) {
    return fail_mapped(fmt::format("创建应用目录失败: {}", claimed.error().message()));
  }
  if (const auto& aside = *claimed) {
    log::warn(kTarget, "应用数据目录不属于本程序，已移开并新建",
              {{"app", name},
               {"path", aside->path.string()},
               {"moved_to", aside->moved_to.string()},
               {"kind", aside->reason},
               {"owner", aside->owner}});
  }

  // 13-14: context, host callbacks, init information.
  const HostApi api = AppHostInternals::open_app_context(host, name, manifest.capabilities);
  v2::InitInfo info;
  info.set_app_name(name);
  info.set_data_dir(core::utf8_lossy(data_dir.string()));
  info.set_framework_version(std::string(core::kFrameworkVersion));
  for (auto& bot :
       resolve_app_bots(host.bindings(), name, AppHostInternals::configured_bot_ids(host))) {
    info.add_bot_ids(std::move(bot));
  }
  auto init_bytes = proto::encode(info);
  if (!init_bytes) return fail_mapped(init_bytes.error());

  // 15-16: init.
  const auto init_start = std::chrono::steady_clock::now();
  const std::int32_t rc =
      call_app_init_guarded(*init, &api, init_bytes->data(), init_bytes->size());
  log::info(kTarget, "应用 init 函数调用完成", {{"ms", elapsed_ms(init_start)}});
  if (rc != 0) return fail_mapped(fmt::format("应用初始化失败 rc={}", rc));

  // 17-18: the library record, then Running.
  auto library = std::make_shared<LoadedLibrary>(
      name, AppExports{*on_event, *shutdown, on_ui_action ? *on_ui_action : nullptr},
      std::move(*module), api);
  entry->set_library(library);
  set_app_status(entry->status_cell(), AppStatus::running());

  // 19: the event queue and its thread.
  auto [sender, receiver] = core::make_blocking_channel<EventBytes>(kAppEventQueueCapacity);
  entry->open_event_queue(std::move(sender));
  if (auto started =
          start_app_event_thread(std::move(receiver), entry, AppHostInternals::audit_ring(host));
      !started) {
    entry->close_event_queue();
    set_app_status(entry->status_cell(), AppStatus::failed(started.error()));
    return std::unexpected(started.error());
  }

  // 20-21: tools, audit.
  register_tools(host, manifest);
  record_audit(host.audit(), "host", "app.load", name, "动态库已加载并初始化");
  log::info(kTarget, "应用已加载", {{"app", name}});
  return {};
}

}  // namespace velkor::host
