// One bot's gateway session: connection attempts (address, token, connect, Hello, Identify or
// Resume, heartbeat, events) and the run loop that retries them with growing delays.
//
// Everything here must run on one strand or one thread (the manager spawns each session on a
// strand of its own unless its executor is serial already), since an attempt reads and writes
// its WebSocket from two coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/async/blocking_pool.h"
#include "core/async/cancellation.h"
#include "core/async/channel.h"
#include "core/async/watch.h"
#include "gateway/session_types.h"
#include "gateway/ws_client.h"

namespace velkor::gateway {

// Limits the session applies to what the peer asks for.
struct SessionLimits {
  // A peer that sends no Hello within this time is given up on (the attempt reconnects).
  std::chrono::milliseconds hello_timeout{std::chrono::seconds(60)};
  // The heartbeat period the Hello asks for is kept within these bounds.
  std::chrono::milliseconds min_heartbeat{std::chrono::seconds(1)};
  std::chrono::milliseconds max_heartbeat{std::chrono::hours(1)};
};

// What a session task holds: its settings, the publisher of its status, a sender of the
// gateway event channel, and where its blocking calls (address, token) run.
struct SessionContext {
  SessionConfig config;
  core::WatchPublisher<SessionStatus> status;
  core::Sender<GatewayEvent> events;
  core::BlockingPool* blocking = nullptr;  // must outlive the session
  WsOptions ws_options;
  SessionLimits limits;
};

// Sends an event tagged with the context's bot id, waiting for room; dropped silently when
// the receiver is gone.
boost::asio::awaitable<void> emit_gateway_event(SessionContext& ctx, GatewayEvent event);

// Replaces the status; does nothing when no observer is left.
void publish_session_status(core::WatchPublisher<SessionStatus>& status, SessionStatus value);

// Publishes a copy of `value` and returns it as the session's final result.
SessionStatus publish_final_status(core::WatchPublisher<SessionStatus>& status,
                                   SessionStatus value);

// What the run loop keeps between attempts.
struct ResumeState {
  std::string session_id;  // empty: no session held
  std::optional<std::int64_t> last_seq;
};

struct ConnectionOutcome {
  enum class Kind { kReconnect, kStopped, kFatal };
  Kind kind = Kind::kReconnect;
  std::string detail;  // fatal only
};

// One connection attempt. Publishes Starting, then Running on READY or RESUMED.
boost::asio::awaitable<ConnectionOutcome> run_gateway_connection(SessionContext& ctx,
                                                                 core::CancellationToken shutdown,
                                                                 ResumeState& resume);

// The session task: attempts until shutdown or a fatal close. Returns the final status
// (stopped or fatal), which it has also published.
boost::asio::awaitable<SessionStatus> run_gateway_session(SessionContext ctx,
                                                          core::CancellationToken shutdown);

}  // namespace velkor::gateway
