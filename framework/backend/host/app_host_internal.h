// What the host's own files (loading, unloading, dispatch) reach inside AppHost beyond its
// public surface. Not for use outside host/ and its tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/app_host.h"
#include "host/ffi_context.h"

namespace velkor::host {

struct AppHostInternals {
  static AppRegistry& registry(AppHost& host) { return host.registry_; }
  static ToolsRegistry& tools(AppHost& host) { return host.tools_; }
  static const std::shared_ptr<const HostServices>& services(const AppHost& host) {
    return host.services_;
  }
  static std::weak_ptr<CapabilityBus> bus(const AppHost& host) { return host.self_; }
  static const std::shared_ptr<AuditRing>& audit_ring(const AppHost& host) {
    return host.options_.audit;
  }
  static std::chrono::milliseconds shutdown_grace(const AppHost& host) {
    return host.options_.shutdown_grace;
  }
  // The ids of the configured bots, in bot-list order; empty when none are configured.
  static std::vector<std::string> configured_bot_ids(const AppHost& host) {
    return host.options_.bot_ids ? host.options_.bot_ids() : std::vector<std::string>{};
  }
};

}  // namespace velkor::host
