// The request dispatcher: answers one decoded FfiRequest of an app. A request without a kind
// gets only the top-level error 1004 "空 FfiRequest"; every other kind is answered with the
// response member of the same number, whose own error field carries any failure. The shared
// checks run in this order, the first failure answering: declared capability group (1201),
// bot assignment (1001), then the kind's own checks and work.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "host_calls/ffi_context.h"
#include "proto/app.pb.h"

namespace velkor::host_calls {

// Runs on the request runtime (FfiRuntime); never throws.
boost::asio::awaitable<::velkor::app::v2::FfiResponse> dispatch_ffi_request(
    const FfiContext& context, ::velkor::app::v2::FfiRequest request);

// The same answer for a request whose work never waits (key-value requests, the tool list, a
// request without a kind), and for a send while the calling thread answers its own requests
// (handlers::AnswerHere), given on the calling thread without a coroutine; none for any other
// kind. Never throws.
std::optional<::velkor::app::v2::FfiResponse> dispatch_ffi_request_now(
    const FfiContext& context, const ::velkor::app::v2::FfiRequest& request);

}  // namespace velkor::host_calls
