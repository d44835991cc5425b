// What the admin routes reach of the running framework: its parts, built once at start-up and
// shared as const by every request (and by the framework state, which reaches its parts only
// through this). Only points to the parts: a file that uses one includes its header.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

namespace velkor::store {
class Store;
}
namespace velkor::gateway {
class SessionManager;
}
namespace velkor::qqapi {
class OpenApiClient;
class TokenStore;
}  // namespace velkor::qqapi
namespace velkor::core {
class BlockingPool;
}
namespace velkor::host {
class AppHost;
class LogHub;
class AuditRing;
}  // namespace velkor::host
namespace velkor::os {
class SystemInfo;
}
namespace velkor::cloud {
class PlatformClient;
}
namespace velkor::host_calls {
class FfiRuntime;
}
namespace velkor::install {
class PackageRefusals;
}

namespace velkor::admin {

class BotList;

// What the routes reach of the running framework. Every pointer is set (except system_info,
// blocking, app_runtime, package_refusals, and platform where no cloud platform route is asked).
struct AdminContext {
  std::filesystem::path apps_dir;
  std::filesystem::path program_dir;  // the program's folder, which holds all its data
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<gateway::SessionManager> sessions;  // also the gateway event channel's sender
  std::shared_ptr<BotList> bots;
  std::shared_ptr<host::AppHost> host;
  std::shared_ptr<host::LogHub> log_hub;
  std::shared_ptr<host::AuditRing> audit;
  std::shared_ptr<cloud::PlatformClient> platform;  // the cloud platform client
  bool dev_mode = false;                            // as read at start-up
  os::SystemInfo* system_info = nullptr;            // null: the process-wide source
  // The OpenAPI client, with the bots' credentials registry, and its token store.
  std::shared_ptr<qqapi::OpenApiClient> qq_api = nullptr;
  std::shared_ptr<qqapi::TokenStore> token_store = nullptr;
  // Where handlers make their blocking calls (the platform's token endpoint) and where the
  // routes that read or write files run whole (the overview with its icons, the settings panel,
  // the developer routes); must outlive the requests. Null: on the request's own thread.
  core::BlockingPool* blocking = nullptr;
  // The app requests' runtime, on whose blocking pool the app routes run app code (starting,
  // stopping, panel actions); must outlive the requests. Null: on the request's own thread.
  host_calls::FfiRuntime* app_runtime = nullptr;
  // The packages the last start-up load refused (written by that load). Null: none listed.
  std::shared_ptr<install::PackageRefusals> package_refusals = nullptr;
};

}  // namespace velkor::admin
