// The in-process JSON API of the framework: one call takes a method, a path with an optional
// query and an optional body, selects the route by method and exact path, prepares the
// handler's arguments (query parameters or a decoded request record), awaits the handler and
// answers with the reply written as compact JSON text, or with an error text.
//
//   auto answer = co_await route_admin_request(context, "GET", "/api/overview", std::nullopt);
//
// The context is built once (at start-up) and shared by every request; a request and the
// blocking jobs it starts hold it for as long as they run.
//
// Only "GET" and "POST" are accepted, compared exactly; the path is not normalised in any way
// (no decoding, no case folding, no removal of a trailing "/"). Anything not in the table fails
// with "未知接口: <method> <path without query>". A handler's refusal of an action is a success
// whose reply has "ok": false.
//
// The router keeps no state and takes no lock; handlers take what they need and never hold a
// lock across a wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

namespace velkor::admin {

class BotList;

// What the routes reach of the running framework. Every pointer is set (except system_info,
// blocking, app_runtime, and platform where no cloud platform route is asked).
struct AdminContext {
  std::filesystem::path apps_dir;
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
};

// Success: the reply text. Failure: the error text the page shows.
using AdminAnswer = std::expected<std::string, std::string>;

// `context` must be set. An absent body reads as "{}". Arguments are taken by value: the
// coroutine owns them.
boost::asio::awaitable<AdminAnswer> route_admin_request(std::shared_ptr<const AdminContext> context,
                                                        std::string method, std::string path,
                                                        std::optional<std::string> body);

}  // namespace velkor::admin
