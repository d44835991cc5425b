// The app host: the folders apps come from, the registry of apps, the tools they offer, the
// bots they serve, and the shared handles every loaded app's requests use. One per framework.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/capability_bus.h"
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
  // What app requests use: the OpenAPI client and the pipeline's reply credentials (null:
  // requests that need them fail with 1003), the clock of credentials and quotas, and how
  // long host_call waits for an answer.
  std::shared_ptr<const qqapi::OpenApiClient> openapi;
  std::shared_ptr<ReplyCredentials> reply_credentials;
  const core::Clock* clock = &core::Clock::system();
  std::chrono::milliseconds host_call_timeout = kHostCallTimeout;
  // How long an unload waits for an event handler still inside the app before it leaves the
  // app's shutdown call to the handler's thread.
  std::chrono::milliseconds shutdown_grace{5000};
};

// The host is also the bus for calls between apps (set it with set_bus once it is shared).
class AppHost final : public CapabilityBus {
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

  // The AI relay used by app requests; empty until set.
  void set_ai_relay(std::shared_ptr<AiRelay> relay) { services_->ai_relay->set(std::move(relay)); }

  std::expected<std::string, std::string> invoke_app_action(std::string_view target,
                                                            std::string_view action,
                                                            std::string_view payload) override;
  std::expected<std::string, ToolCallError> call_app_tool(std::string_view caller,
                                                          std::string_view tool,
                                                          std::string_view arguments) override;
  std::vector<ToolInfo> list_app_tools() override;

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
