/*
 * Builds the host and forwards its registry, tool and bus calls to free functions that work on the
 * registries it owns. create is the only way to construct it: once the object exists, create sets
 * the weak self-reference and the shared HostHandles a single time, so app contexts reach the host
 * without keeping it alive. The change lock can also be waited for with a deadline, by polling.
 */
#include "host/app_host.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "host/app_entry.h"

namespace velkor::host {

std::shared_ptr<AppHost> AppHost::create(AppHostOptions options) {
  // Key is private, so only this function can reach the constructor.
  auto host = std::make_shared<AppHost>(Key{}, std::move(options));
  // A weak self-reference can only be made once a shared_ptr owns the object, so it is set here
  // rather than in the constructor. It is weak so that the handles and app contexts holding it
  // never keep the host alive.
  host->self_ = std::weak_ptr<CapabilityBus>(host);
  host->handles_ = std::make_shared<const HostHandles>(HostHandles{
      .store = host->options_.store,
      .log_hub = host->options_.log_hub,
      .bindings = host->options_.bindings,
      .bus = host->self_,
  });
  return host;
}

AppHost::AppHost(Key, AppHostOptions options) : options_(std::move(options)) {
  // Filling in an empty map keeps bindings() from dereferencing null.
  if (!options_.bindings) options_.bindings = std::make_shared<BotBindings>();
}

std::unique_lock<std::recursive_mutex> AppHost::lock_app_changes_until(
    std::chrono::steady_clock::time_point deadline) const {
  constexpr auto kRetry = std::chrono::milliseconds(20);
  // The mutex is recursive, so a thread that already holds it gets it at once here.
  std::unique_lock lock(app_changes_, std::try_to_lock);
  while (!lock.owns_lock() && std::chrono::steady_clock::now() < deadline) {
    // Each sleep is at most 20 ms and never runs past the deadline. With 50 ms left, the tries
    // fall at about 0, 20, 40 and 50 ms, and the loop then ends whether or not the lock is owned.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kRetry, deadline - std::chrono::steady_clock::now()));
    (void)lock.try_lock();
  }
  return lock;
}

std::shared_ptr<AppEntry> AppHost::find_app(std::string_view name) const {
  return registry_.find(name);
}

std::vector<std::shared_ptr<AppEntry>> AppHost::list_apps() const { return registry_.snapshot(); }

std::shared_ptr<AppEntry> AppHost::remove_app_entry(std::string_view name) {
  return registry_.remove(name);
}

std::optional<std::filesystem::path> AppHost::app_source_dir(std::string_view name) const {
  auto entry = registry_.find(name);
  if (!entry) return std::nullopt;
  return entry->source();
}

std::optional<std::filesystem::path> AppHost::settings_ui_path(std::string_view name) const {
  namespace fs = std::filesystem;
  auto entry = registry_.find(name);
  if (!entry) return std::nullopt;
  const std::string page = entry->manifest().settings_ui;
  // An app that declares no settings_ui has no page, whatever its folder holds.
  if (page.empty()) return std::nullopt;
  auto source = entry->source();
  if (!source) return std::nullopt;
  fs::path file = *source / page;
  std::error_code ec;
  // The error_code overload reports a missing file or a failed stat as false instead of throwing,
  // so both cases give none.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::expected<std::string, std::string> AppHost::call_app_ui_action(
    std::string_view name, std::string_view request) const {
  return host::call_app_ui_action(registry_, name, request);
}

void AppHost::set_ai_relay(std::shared_ptr<AiRelay> relay) {
  if (options_.app_requests) options_.app_requests->set_ai_relay(std::move(relay));
}

std::expected<std::string, std::string> AppHost::invoke_app_action(std::string_view target,
                                                                   std::string_view action,
                                                                   std::string_view payload) {
  return host::invoke_app_action(registry_, target, action, payload);
}

core::Result<std::string> AppHost::call_app_tool(std::string_view caller, std::string_view tool,
                                                 std::string_view arguments) {
  return host::call_app_tool(registry_, tools_, caller, tool, arguments);
}

std::vector<ToolInfo> AppHost::list_app_tools() { return host::list_app_tools(tools_); }

}  // namespace velkor::host
