// The framework's in-process API as the native command and the tray task reach it: a request
// answered by the admin router over the parts of the framework state its routes use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "admin/router.h"
#include "console/src/state/framework_state.h"

namespace velkor::console {

// The parts of `state` that the admin routes reach (the process-wide system information), and
// `app_runtime` (null: app work runs on the request's own thread), built once when the state is
// filled in and before it is published (FrameworkState::admin).
std::shared_ptr<const admin::AdminContext> build_admin_context(
    const FrameworkState& state, host_calls::FfiRuntime* app_runtime = nullptr);

// Answers one request over `state->admin` (which must be set): the reply text, or the error text
// the page shows. The state is shared for the life of the request; an absent body reads as "{}".
boost::asio::awaitable<admin::AdminAnswer> dispatch_admin_request(
    std::shared_ptr<const FrameworkState> state, std::string method, std::string path,
    std::optional<std::string> body);

}  // namespace velkor::console
