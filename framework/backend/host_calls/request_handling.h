// Request handling for the apps of one host: the host's AppRequests, which opens one request
// context per app initialisation and keeps the handles every context shares (the OpenAPI
// client, the reply credentials, the active-send quotas and the AI relay).
#pragma once

#include <chrono>
#include <memory>

#include "core/clock.h"
#include "host/app_requests.h"
#include "host_calls/host_call_limit.h"
#include "host_calls/reply_credentials.h"

namespace velkor::qqapi {
class OpenApiClient;
}

namespace velkor::host_calls {

class FfiRuntime;

struct AppRequestOptions {
  // The OpenAPI client and the pipeline's reply credentials; null: the requests that need them
  // fail with 1003.
  std::shared_ptr<const qqapi::OpenApiClient> openapi{};
  std::shared_ptr<ReplyCredentials> reply_credentials{};
  // The clock of credentials, quotas and stream entries; must outlive every app context.
  const core::Clock* clock = &core::Clock::system();
  // How long host_call waits for an answer.
  std::chrono::milliseconds call_timeout = kHostCallTimeout;
  // Where the requests run that do not answer on the calling thread; its owner shuts it down,
  // and every request is answered with 1003 kFfiRuntimeClosedText from then on. Null: those
  // requests are.
  std::shared_ptr<FfiRuntime> runtime = nullptr;
};

// Given to the host at creation (AppHostOptions::app_requests).
std::shared_ptr<host::AppRequests> make_app_requests(AppRequestOptions options);

}  // namespace velkor::host_calls
