#include "host/app_host.h"

namespace velkor::host {

AppHost::AppHost(AppHostOptions options) : options_(std::move(options)) {
  if (!options_.bindings) options_.bindings = std::make_shared<BotBindings>();
  if (options_.clock == nullptr) options_.clock = &core::Clock::system();
  services_ = std::make_shared<const HostServices>(HostServices{
      .store = options_.store,
      .log_hub = options_.log_hub,
      .bindings = options_.bindings,
      .openapi = options_.openapi,
      .reply_credentials = options_.reply_credentials,
      .clock = options_.clock,
      .call_timeout = options_.host_call_timeout,
  });
}

std::vector<std::string> AppHost::configured_bot_ids() const {
  if (!options_.bot_ids) return {};
  return options_.bot_ids();
}

std::expected<std::string, std::string> AppHost::invoke_app_action(std::string_view target,
                                                                   std::string_view action,
                                                                   std::string_view payload) {
  return host::invoke_app_action(registry_, target, action, payload);
}

std::expected<std::string, ToolCallError> AppHost::call_app_tool(std::string_view caller,
                                                                 std::string_view tool,
                                                                 std::string_view arguments) {
  return host::call_app_tool(registry_, tools_, caller, tool, arguments);
}

std::vector<ToolInfo> AppHost::list_app_tools() { return host::list_app_tools(tools_); }

void AppHost::set_bus(std::weak_ptr<CapabilityBus> bus) {
  std::lock_guard lock(bus_mutex_);
  if (bus_set_) return;
  bus_set_ = true;
  bus_ = std::move(bus);
}

std::weak_ptr<CapabilityBus> AppHost::bus() const {
  std::lock_guard lock(bus_mutex_);
  return bus_;
}

}  // namespace velkor::host
