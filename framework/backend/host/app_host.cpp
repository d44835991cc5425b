#include "host/app_host.h"

namespace velkor::host {

AppHost::AppHost(AppHostOptions options) : options_(std::move(options)) {
  if (!options_.bindings) options_.bindings = std::make_shared<BotBindings>();
  services_ = std::make_shared<const HostServices>(
      HostServices{options_.store, options_.log_hub, options_.bindings});
}

std::vector<std::string> AppHost::configured_bot_ids() const {
  if (!options_.bot_ids) return {};
  return options_.bot_ids();
}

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
