// What the host's own files (loading, unloading, dispatch) reach inside AppHost beyond its
// public surface. Not for use outside host/ and its tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/app_host.h"
#include "host/app_requests.h"

namespace velkor::host {

struct AppHostInternals {
  static AppRegistry& registry(AppHost& host) { return host.registry_; }
  static ToolsRegistry& tools(AppHost& host) { return host.tools_; }
  // The HostApi of one initialisation of the app `name` declaring `capabilities`: from the
  // host's request handling, or refusing_host_api() when it has none.
  static HostApi open_app_context(const AppHost& host, std::string name,
                                  std::vector<std::string> capabilities) {
    if (!host.options_.app_requests) return refusing_host_api();
    return host.options_.app_requests->open_app_context(
        AppRequestScope{std::move(name), std::move(capabilities), host.handles_});
  }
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
