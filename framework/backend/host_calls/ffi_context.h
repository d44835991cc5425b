// The request context of one app initialisation, whose address the app receives as the ctx of
// its HostApi, and the handles the request dispatcher works with.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "host/ai_relay.h"
#include "host/app_requests.h"
#include "host_calls/active_quota.h"
#include "host_calls/host_call_limit.h"
#include "host_calls/reply_credentials.h"
#include "host_calls/stream_replies.h"
#include "velkor_app.h"

namespace velkor::qqapi {
class OpenApiClient;
}

namespace velkor::host_calls {

class FfiRuntime;

inline constexpr std::chrono::seconds kRefusedRowsLogPeriod{10};

// The outbound rows the store refused after their message had reached the platform (a store
// already closed, a full disk): none goes without a word. Each is counted; those the store has
// not logged itself (all but what its row journal could not take) are said at most once per
// kRefusedRowsLogPeriod, with the rows of that sort refused since the last line; those kept
// quiet are said when a row goes in again (at most once a period too) and when the request
// runtime closes (say_left), so that the lines' counts add up to the rows refused.
struct RefusedRows {
  std::atomic<std::uint64_t> total{0};  // every row refused since the start
  log::Throttle log{kRefusedRowsLogPeriod};

  // Says the rows kept quiet since the last line, if any: no row comes any more.
  void say_left();
};

// The request side's own handles, shared by every app's context. A handle left null makes the
// requests that need it fail with 1003 instead of reaching it.
struct RequestServices {
  std::shared_ptr<const qqapi::OpenApiClient> openapi = nullptr;
  std::shared_ptr<ReplyCredentials> reply_credentials = nullptr;
  std::shared_ptr<ActiveQuotaTable> active_quota = std::make_shared<ActiveQuotaTable>();
  std::shared_ptr<host::AiRelaySlot> ai_relay = std::make_shared<host::AiRelaySlot>();
  std::shared_ptr<RefusedRows> refused_rows = std::make_shared<RefusedRows>();
  // Time for credentials, quotas and stream entries (key-value expiry follows the store's).
  const core::Clock* clock = &core::Clock::system();
  // How long host_call waits for its answer.
  std::chrono::milliseconds call_timeout = kHostCallTimeout;
};

struct FfiContext {
  std::string app_name;                   // the manifest name as written
  std::vector<std::string> capabilities;  // the manifest's declared capability groups
  // What the requests reach of the host (store, log hub, bindings, the bus); null: none.
  std::shared_ptr<const host::HostHandles> host;
  std::shared_ptr<const RequestServices> services;
  // This load's streamed replies in progress.
  std::shared_ptr<StreamReplyTable> stream_replies = std::make_shared<StreamReplyTable>();
  // Where the requests that do not answer on the calling thread run, and what admits every
  // request. Null: those requests are answered with the top-level error 1003
  // kFfiRuntimeClosedText; closed or shut down: every request is.
  std::shared_ptr<FfiRuntime> runtime = nullptr;
};

// Keeps `context` alive until the process ends and returns the HostApi record that points to
// the context. An app may keep using ctx from threads of its own long after it was unloaded (or
// after its init failed), so a context once handed out is never freed; its runtime and store
// are kept with it, shut down and closed at exit by their owner.
HostApi hand_out_context(std::shared_ptr<FfiContext> context);

}  // namespace velkor::host_calls
