// The app host: the folders apps come from, the registry of apps, the tools they offer, the
// bots they serve, and the shared handles every loaded app's requests use. One per framework.
//
// Thread safety: every member function may be called from any thread at the same time. The
// options are fixed at construction; the app registry, the tool registry and the binding table
// each guard themselves, and no host lock is held while app code runs. Entries handed out are
// shared handles that stay valid after the app is removed (see app_entry.h for their locks).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_requests.h"
#include "host/capability_bus.h"
#include "host/logs.h"
#include "host/registry.h"
#include "store/store.h"

namespace velkor::host {

class AiRelay;
class AppEntry;

struct AppHostOptions {
  std::filesystem::path data_dir;   // <root>/data: one folder per app
  std::filesystem::path apps_dir;   // <root>/apps: packages and their cache
  std::filesystem::path dev_dir;    // <root>/dev: developer apps
  std::filesystem::path trust_dir;  // <root>/trust
  bool dev_mode = false;
  // The ids of the configured bots, in bot-list order (read at every app initialisation).
  std::function<std::vector<std::string>()> bot_ids;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<LogHub> log_hub;
  std::shared_ptr<AuditRing> audit;
  std::shared_ptr<BotBindings> bindings;  // null: an empty map
  // Where the requests of loaded apps go (host_calls::make_app_requests). Null: apps get
  // refusing_host_api(), for hosts whose apps make no requests (benchmarks, admin tests).
  std::shared_ptr<AppRequests> app_requests;
  // How long an unload waits for an event handler still inside the app before it leaves the
  // app's shutdown call to the handler's thread.
  std::chrono::milliseconds shutdown_grace{5000};
};

// The host is also the bus for calls between apps: the contexts of its apps hold it weakly.
class AppHost final : public CapabilityBus {
  struct Key {};  // create() is the only way to build one

 public:
  // The host with an empty app registry. It keeps a weak reference to itself as the bus its
  // apps call through. The accessors store(), audit() and log_hub() and app loading need the
  // options of those names; a null one is only for hosts that never use it (benchmarks).
  static std::shared_ptr<AppHost> create(AppHostOptions options);

  AppHost(Key, AppHostOptions options);
  AppHost(const AppHost&) = delete;
  AppHost& operator=(const AppHost&) = delete;

  // Folders and flags, as given at construction.
  const std::filesystem::path& data_dir() const { return options_.data_dir; }
  const std::filesystem::path& apps_dir() const { return options_.apps_dir; }
  const std::filesystem::path& dev_dir() const { return options_.dev_dir; }
  const std::filesystem::path& trust_dir() const { return options_.trust_dir; }
  bool dev_mode() const { return options_.dev_mode; }

  store::Store& store() const { return *options_.store; }
  AuditRing& audit() const { return *options_.audit; }
  LogHub& log_hub() const { return *options_.log_hub; }
  // App name -> the bots it serves; start-up fills it and the admin service changes it.
  BotBindings& bindings() const { return *options_.bindings; }

  // Changes to the set of loaded apps run one at a time: load_app, unload_app and the package
  // installs each hold this lock for their whole run, and a caller that makes several changes
  // as one step (unload, then load again) holds it across them, so that no load can slip in
  // between and no copy is left running without an entry. Re-entrant on the holding thread.
  // Taken before any registry or entry lock. App code runs under it (init, shutdown) but never
  // waits for it: event handlers, UI actions and app requests do not load or unload apps.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> lock_app_changes() const {
    return std::unique_lock(app_changes_);
  }
  // The same lock, waited for until `deadline` at most: the lock returned owns nothing when a
  // change still under way (an app's init or shutdown that does not return) held it that long.
  // (Tried every few milliseconds rather than a timed mutex, whose timed wait ThreadSanitizer
  // does not see.)
  [[nodiscard]] std::unique_lock<std::recursive_mutex> lock_app_changes_until(
      std::chrono::steady_clock::time_point deadline) const;

  // Once called, every later load_app is refused: the exit calls it under lock_app_changes()
  // before it unloads the apps, so that a load that waited for the lock meanwhile (a restart or
  // a store install asked from the console) brings no app back to run while the process ends.
  void stop_loading() { loading_stopped_.store(true); }
  bool loading_stopped() const { return loading_stopped_.load(); }

  // The registered app of exactly that name; null when none.
  std::shared_ptr<AppEntry> find_app(std::string_view name) const;
  // Every registered app, in ascending byte order of the names.
  std::vector<std::shared_ptr<AppEntry>> list_apps() const;
  // Takes the entry out of the registry without unloading it; null when none.
  std::shared_ptr<AppEntry> remove_app_entry(std::string_view name);
  // The folder the app was loaded from; none when it is not registered or has none.
  std::optional<std::filesystem::path> app_source_dir(std::string_view name) const;
  // The settings page of a registered app (in any state): its manifest's settings_ui inside its
  // source folder, when that is an existing regular file; none otherwise.
  std::optional<std::filesystem::path> settings_ui_path(std::string_view name) const;

  // The app's settings-panel call (see call_app_ui_action in capability_bus.h); blocking, so
  // asynchronous callers run it on a blocking pool.
  std::expected<std::string, std::string> call_app_ui_action(std::string_view name,
                                                             std::string_view request) const;

  // The AI relay used by app requests; empty until set. Does nothing without app_requests.
  void set_ai_relay(std::shared_ptr<AiRelay> relay);

  // CapabilityBus. Tools are registered by load_app (first app to declare a name keeps it) and
  // removed by unload_app.
  std::expected<std::string, std::string> invoke_app_action(std::string_view target,
                                                            std::string_view action,
                                                            std::string_view payload) override;
  core::Result<std::string> call_app_tool(std::string_view caller, std::string_view tool,
                                          std::string_view arguments) override;
  std::vector<ToolInfo> list_app_tools() override;

 private:
  friend struct AppHostInternals;

  AppHostOptions options_;
  mutable std::recursive_mutex app_changes_;  // see lock_app_changes()
  std::atomic<bool> loading_stopped_{false};  // see stop_loading()
  AppRegistry registry_;
  ToolsRegistry tools_;
  std::shared_ptr<const HostHandles> handles_;  // what app requests reach of the host
  std::weak_ptr<CapabilityBus> self_;           // set once by create()
};

}  // namespace velkor::host
