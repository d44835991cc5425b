// The gateway sessions of all bots: starts one session task per bot, refuses a second while
// the first is alive, stops a session with a bounded wait and answers status questions.
// All operations are thread-safe; no map lock is held while anything is awaited.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async/blocking_pool.h"
#include "core/async/cancellation.h"
#include "core/async/channel.h"
#include "core/async/task.h"
#include "core/async/watch.h"
#include "core/error.h"
#include "core/sharded_map.h"
#include "gateway/session.h"
#include "gateway/session_types.h"

namespace velkor::qqapi {
class OpenApiClient;
}

namespace velkor::gateway {

// A bot's session settings: its id and secret, the default backoff, the intents mask of
// `intent_names` (0 when a name is unknown), the shared token store, and an address fetcher
// that asks the OpenAPI's GET /gateway for this bot on every call.
SessionConfig build_session_config(std::string bot_id, std::string app_secret,
                                   std::span<const std::string> intent_names,
                                   std::shared_ptr<qqapi::TokenStore> token_store,
                                   std::shared_ptr<const qqapi::OpenApiClient> client);

// How a stopped session ended.
enum class SessionStop : std::uint8_t {
  kEnded,     // its task ended within the stop limit (also with an exception)
  kTimedOut,  // the limit passed first: the task is left to finish by itself
};

// A stop limit as the messages name it: "5s" for a whole number of seconds, else "300ms".
std::string stop_limit_text(std::chrono::milliseconds limit);

class SessionManager {
 public:
  struct Options {
    WsOptions ws;
    SessionLimits limits;
    std::chrono::milliseconds stop_limit{std::chrono::seconds(5)};
    // `executor` runs one handler at a time (a strand, or an io_context run by one thread):
    // sessions then run on it directly instead of on strands of their own, which would only
    // add a queue and an executor kept on the heap to every step of a session.
    bool executor_is_serial = false;
  };

  // Sessions run on strands of `executor` (on `executor` itself when Options say it is
  // serial); their blocking calls on `blocking`, which must outlive the manager and its
  // sessions. Every session gets a copy of `events`.
  SessionManager(boost::asio::any_io_executor executor, core::Sender<GatewayEvent> events,
                 core::BlockingPool& blocking, Options options);

  // Starts the bot's session. Error "机器人 <id> 已在运行" while its session is starting,
  // running or reconnecting; an ended session is replaced (the new one identifies afresh).
  std::expected<void, std::string> start_session(SessionConfig config);

  // Removes the bot's entry, signals its shutdown and waits for its task at most the stop
  // limit. kEnded when the task ended within it; kTimedOut when the limit passed first (then
  // ERROR "会话 <limit> 内未退出" is logged, "会话 5s 内未退出" with the default limit, and the
  // task is left to finish by itself). Fails with kNotFound and "机器人 <id> 不存在" when no
  // session is registered; it never fails otherwise.
  boost::asio::awaitable<core::Result<SessionStop>> stop_session(std::string bot_id);

  // How long stop_session waits for a session's task.
  std::chrono::milliseconds stop_limit() const { return options_.stop_limit; }

  // The current status of the bot's session, if one is registered.
  std::optional<SessionStatus> session_status(std::string_view bot_id) const;

  // One (bot id, status) pair per registered session, in no particular order.
  std::vector<std::pair<std::string, SessionStatus>> list_sessions() const;

  // Puts `event` into the gateway event channel without waiting, as if a session had received
  // it; fails at once when the channel is full or its receiver is gone.
  std::expected<void, core::TrySendError> offer_event(GatewayEvent event);

 private:
  struct Entry {
    core::CancellationToken shutdown;
    core::TaskHandle<SessionStatus> task;
    core::WatchObserver<SessionStatus> status;
  };

  Entry spawn_session_task(SessionConfig config);

  boost::asio::any_io_executor executor_;
  core::Sender<GatewayEvent> events_;
  core::BlockingPool& blocking_;
  Options options_;
  // By bot id. Mutable: the status questions lock a shard too.
  mutable core::ShardedMap<Entry> sessions_;
};

}  // namespace velkor::gateway
