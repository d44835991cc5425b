/*
 * Builds the admin router's context from the framework state, then routes single in-process
 * requests through it. build_admin_context runs once and produces an immutable AdminContext.
 * dispatch_admin_request reads that context back through state->admin on each request.
 */
#include "console/src/commands/admin_requests.h"

#include <memory>
#include <utility>

namespace velkor::console {

std::shared_ptr<const admin::AdminContext> build_admin_context(
    const FrameworkState& state, host_calls::FfiRuntime* app_runtime) {
  // Every member is taken from the same-named member of state, except system_info, which is left
  // null, and app_runtime, which the caller supplies.
  return std::make_shared<const admin::AdminContext>(
      admin::AdminContext{.apps_dir = state.apps_dir,
                          .started_at = state.started_at,
                          .store = state.store,
                          .sessions = state.sessions,
                          .bots = state.bots,
                          .host = state.host,
                          .log_hub = state.log_hub,
                          .audit = state.audit,
                          .platform = state.platform,
                          .dev_mode = state.dev_mode,
                          .system_info = nullptr,
                          .qq_api = state.qq_api,
                          .token_store = state.token_store,
                          .blocking = state.blocking,
                          .app_runtime = app_runtime});
}

boost::asio::awaitable<admin::AdminAnswer> dispatch_admin_request(
    std::shared_ptr<const FrameworkState> state, std::string method, std::string path,
    std::optional<std::string> body) {
  // The by-value parameters live in the coroutine frame, so the shared_ptr keeps the state, and
  // with it state->admin, alive across the router's suspension.
  co_return co_await admin::route_admin_request(state->admin, std::move(method), std::move(path),
                                                std::move(body));
}

}  // namespace velkor::console
