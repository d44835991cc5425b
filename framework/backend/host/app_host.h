// The app host: the folders apps come from, the registry of apps, the tools they offer, the
// bots they serve, and the shared handles every loaded app's requests use. One per framework.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/ffi_context.h"
#include "host/logs.h"
#include "host/registry.h"
#include "store/store.h"

namespace velkor::host {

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
  // How long an unload waits for an event handler still inside the app before it leaves the
  // app's shutdown call to the handler's thread.
  std::chrono::milliseconds shutdown_grace{5000};
};

class AppHost {
 public:
  explicit AppHost(AppHostOptions options);
  AppHost(const AppHost&) = delete;
  AppHost& operator=(const AppHost&) = delete;

  const AppHostOptions& options() const { return options_; }
  const std::filesystem::path& data_dir() const { return options_.data_dir; }
  const std::filesystem::path& apps_dir() const { return options_.apps_dir; }
  const std::filesystem::path& dev_dir() const { return options_.dev_dir; }
  const std::filesystem::path& trust_dir() const { return options_.trust_dir; }
  bool dev_mode() const { return options_.dev_mode; }
  std::chrono::milliseconds shutdown_grace() const { return options_.shutdown_grace; }

  std::vector<std::string> configured_bot_ids() const;

  AppRegistry& registry() { return registry_; }
  const AppRegistry& registry() const { return registry_; }
  ToolsRegistry& tools() { return tools_; }
  const ToolsRegistry& tools() const { return tools_; }
  BotBindings& bindings() { return *services_->bindings; }
  const BotBindings& bindings() const { return *services_->bindings; }
  store::Store& store() const { return *options_.store; }
  AuditRing& audit() const { return *options_.audit; }
  const std::shared_ptr<AuditRing>& audit_ring() const { return options_.audit; }
  const std::shared_ptr<const HostServices>& services() const { return services_; }

  // Set once by the framework start-up; later calls are ignored.
  void set_bus(std::weak_ptr<CapabilityBus> bus);
  std::weak_ptr<CapabilityBus> bus() const;

 private:
  AppHostOptions options_;
  AppRegistry registry_;
  ToolsRegistry tools_;
  std::shared_ptr<const HostServices> services_;
  mutable std::mutex bus_mutex_;
  bool bus_set_ = false;
  std::weak_ptr<CapabilityBus> bus_;
};

}  // namespace velkor::host
