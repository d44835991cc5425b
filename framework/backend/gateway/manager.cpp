/*
 * Keeps one session task per bot id in a sharded map, each entry holding a cancellation token, the
 * task handle and a watch observer of the session's status. start_session refuses a bot whose
 * recorded task is unfinished and whose status is alive, otherwise spawns a new task and replaces
 * the entry. stop_session takes the entry out under the shard lock, then cancels and awaits the
 * task outside the lock, bounded by the stop limit. Status questions read the watch observer under
 * the shard lock, and every session sends its events through a copy of the one sender.
 */
#include "gateway/manager.h"

#include <boost/asio/strand.hpp>
#include <functional>
#include <mutex>
#include <string>

#include "core/async/continuing.h"
#include "core/intents.h"
#include "core/log.h"
#include "core/mask.h"
#include "qqapi/client.h"
#include "qqapi/gateway.h"

namespace velkor::gateway {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "velkor_gateway::manager";

// Whole seconds print as seconds, anything else as milliseconds: 5000 ms gives "5s", while 1500 ms
// gives "1500ms" because 1500 % 1000 is 500.
std::string stop_limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

SessionConfig build_session_config(std::string bot_id, std::string app_secret,
                                   std::span<const std::string> intent_names,
                                   std::shared_ptr<qqapi::TokenStore> token_store,
                                   std::shared_ptr<const qqapi::OpenApiClient> client) {
  SessionConfig config;
  // Copied, not moved: bot_id is moved into the fetcher lambda below, so it must still hold the id
  // here.
  config.bot_id = bot_id;
  config.app_secret = std::move(app_secret);
  config.backoff = default_backoff();
  config.intents = core::parse_intents(intent_names);
  // The fetcher owns the client pointer, so the client lives as long as the config's fetcher, and
  // each call sends a new request.
  config.url_fetcher = [client = std::move(client), bot_id = std::move(bot_id)] {
    return qqapi::fetch_gateway_url(*client, bot_id);
  };
  config.token_store = std::move(token_store);
  return config;
}

SessionManager::SessionManager(asio::any_io_executor executor, core::Sender<GatewayEvent> events,
                               core::BlockingPool& blocking, Options options)
    : executor_(std::move(executor)),
      events_(std::move(events)),
      blocking_(blocking),
      options_(std::move(options)) {}

SessionManager::Entry SessionManager::spawn_session_task(SessionConfig config) {
  // The session publishes its status through `publisher`; the observer goes into the Entry so
  // status questions read what the session last published, starting from starting().
  auto [publisher, observer] = core::make_watch(SessionStatus::starting());
  // One new token per task: stop_session cancels the one kept in the Entry, and the session is
  // handed this token too.
  core::CancellationToken shutdown;
  SessionContext ctx{std::move(config), std::move(publisher), events_,
                     &blocking_,        options_.ws,          options_.limits};
  // Continuing: a frame passes from the reader to the session loop and on to the pipeline on
  // the thread that read it, without waking another runtime thread at each step.
  const auto path = core::continuing(executor_);
  // On a serial executor the continuing executor is used directly; otherwise each session gets its
  // own strand over it, so its handlers never run at the same time.
  auto task = core::spawn_task(
      options_.executor_is_serial ? path : asio::any_io_executor(asio::make_strand(path)),
      run_gateway_session(std::move(ctx), shutdown));
  return Entry{shutdown, std::move(task), std::move(observer)};
}

std::expected<void, std::string> SessionManager::start_session(SessionConfig config) {
  // Copied before `config` is moved into spawn_session_task inside the lambda; it also picks the
  // shard.
  const std::string bot_id = config.bot_id;
  return sessions_.with_shard(bot_id, [&](auto& sessions) -> std::expected<void, std::string> {
    auto it = sessions.find(bot_id);
    // A duplicate is refused only when both hold; an entry whose task has finished or whose status
    // is no longer alive, such as a session ended by a fatal close, is replaced.
    if (it != sessions.end() && !it->second.task.finished() && it->second.status.get().alive()) {
      return std::unexpected("机器人 " + bot_id + " 已在运行");
    }
    // A replaced entry is let go: its task is not stopped, only forgotten.
    sessions.insert_or_assign(bot_id, spawn_session_task(std::move(config)));
    return {};
  });
}

// Taken by value: the coroutine suspends at join_for, and a view could outlive the string it
// points into.
asio::awaitable<core::Result<SessionStop>> SessionManager::stop_session(std::string bot_id) {
  std::optional<Entry> entry;
  // The entry is moved out and erased under the lock, so the lock is not held while awaiting, and
  // a start_session for the same bot is accepted as soon as this returns.
  sessions_.with_shard(bot_id, [&](auto& sessions) {
    auto it = sessions.find(bot_id);
    if (it != sessions.end()) {
      entry.emplace(std::move(it->second));
      sessions.erase(it);
    }
  });
  if (!entry) co_return std::unexpected(core::Error::not_found("机器人 " + bot_id + " 不存在"));
  entry->shutdown.cancel();
  auto ended = co_await core::join_for(entry->task, options_.stop_limit);
  // Any join outcome other than a timeout falls through to kEnded.
  if (!ended && ended.error() == core::JoinError::kTimedOut) {
    log::error(kLogTarget, "会话 " + stop_limit_text(options_.stop_limit) + " 内未退出",
               {core::bot_field(bot_id)});
    co_return SessionStop::kTimedOut;
  }
  co_return SessionStop::kEnded;  // also when the task ended with an exception: it has ended
}

std::optional<SessionStatus> SessionManager::session_status(std::string_view bot_id) const {
  return sessions_.with_shard(bot_id, [&](auto& sessions) -> std::optional<SessionStatus> {
    auto it = sessions.find(std::string(bot_id));
    if (it == sessions.end()) return std::nullopt;
    // A copy of the status last published by the session.
    return it->second.status.get();
  });
}

std::vector<std::pair<std::string, SessionStatus>> SessionManager::list_sessions() const {
  std::vector<std::pair<std::string, SessionStatus>> out;
  sessions_.for_each_shard([&](const auto& sessions) {
    // The order follows the shard walk and each map's iteration, so callers get no particular
    // order.
    for (const auto& [bot_id, entry] : sessions) out.emplace_back(bot_id, entry.status.get());
  });
  return out;
}

std::expected<void, core::TrySendError> SessionManager::offer_event(GatewayEvent event) {
  // Uses the same sender whose copies the sessions hold, so the event joins the same channel.
  return events_.try_send(std::move(event));
}

}  // namespace velkor::gateway
