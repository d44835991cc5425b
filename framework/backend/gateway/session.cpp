/*
 * Runs one bot's gateway session as a loop of connection attempts until shutdown or a fatal close.
 * Each attempt fetches the gateway address and an access token through ctx.blocking and connects.
 * It then spawns detached feeders (frame reader, shutdown watcher, Hello timer and later the
 * heartbeat ticker) that all push into one bounded channel, read by a single loop. That loop waits
 * for Hello, answers with Identify or Resume, sends heartbeats, forwards dispatches as
 * GatewayEvents and publishes SessionStatus changes. ResumeState, owned by run_gateway_session,
 * carries session_id and last_seq between attempts and is cleared whenever the session cannot be
 * resumed.
 */
#include "gateway/session.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <variant>

#include "core/async/interval.h"
#include "core/log.h"
#include "core/mask.h"
#include "gateway/payload.h"
#include "qqapi/error.h"
#include "qqapi/token.h"

namespace velkor::gateway {

namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

constexpr std::string_view kLogTarget = "velkor_gateway::session";

// What the attempt's loop waits for. One reader, one ticker and two timers feed it, so that no
// read is ever raced against a timer and lost.
struct Tick {};
struct Shutdown {};
struct HelloTimeout {};
using LoopInput = std::variant<WsFrame, Tick, Shutdown, HelloTimeout>;
using LoopSender = core::Sender<LoopInput>;
constexpr std::size_t kLoopQueue = 16;

// After any of these three kinds the reader stops, and each of them ends the attempt.
bool is_last_frame(const WsFrame& frame) {
  return frame.kind == WsFrame::Kind::kClose || frame.kind == WsFrame::Kind::kEnded ||
         frame.kind == WsFrame::Kind::kFailed;
}

// Frames over the read limit are logged here, and passed on for the loop to ignore: nothing of
// them is known, their sequence number included, so the next attempt may resume from before
// them, and a frame that comes again on the Resume is read past again.
asio::awaitable<void> read_frames(std::shared_ptr<WsConnection> conn, LoopSender out,
                                  std::string bot) {
  for (;;) {
    WsFrame frame = co_await conn->read();
    if (frame.kind == WsFrame::Kind::kSkipped) {
      log::warn(kLogTarget, fmt::format("网关消息超过读取上限（{} 字节），已跳过", kMaxFrameBytes),
                {core::bot_field(bot), {"size", frame.size}});
    }
    const bool last = is_last_frame(frame);
    LoopInput input(std::move(frame));
    const auto sent = co_await out.send(std::move(input));
    // The reader stops once a final frame is queued, or when a send yields false or nothing.
    if (!sent.value_or(false) || last) co_return;
  }
}

// `attempt_over` is a child of `shutdown`: it ends with the attempt or with the session.
asio::awaitable<void> watch_shutdown(core::CancellationToken shutdown,
                                     core::CancellationToken attempt_over, LoopSender out) {
  // Shutdown is sent only when the wait on attempt_over reports cancellation and the session-wide
  // token is cancelled too. An attempt that ends by itself cancels only attempt_over, so nothing
  // is sent.
  if (!co_await attempt_over.cancelled() || !shutdown.is_cancelled()) co_return;
  LoopInput input(Shutdown{});
  (void)co_await out.send(std::move(input));
}

asio::awaitable<void> time_hello(milliseconds limit, core::CancellationToken hello_done,
                                 LoopSender out) {
  // An empty result counts as cancelled. HelloTimeout is sent only when the wait ran the full
  // limit while hello_done was still open.
  if ((co_await hello_done.wait_for(limit)).value_or(true)) co_return;
  LoopInput input(HelloTimeout{});
  (void)co_await out.send(std::move(input));
}

// The first tick, due at once, is taken here: the first heartbeat leaves one period later.
asio::awaitable<void> tick_heartbeats(milliseconds period, core::CancellationToken stop,
                                      LoopSender out) {
  core::IntervalTimer interval(co_await asio::this_coro::executor, period);
  if (!co_await interval.tick_until_cancelled(stop)) co_return;
  for (;;) {
    // Each later tick becomes one Tick for the loop. The ticker ends when stop is cancelled or a
    // send fails.
    if (!co_await interval.tick_until_cancelled(stop)) co_return;
    LoopInput input(Tick{});
    if (!(co_await out.send(std::move(input))).value_or(false)) co_return;
  }
}

ConnectionOutcome reconnect() { return {ConnectionOutcome::Kind::kReconnect, {}}; }

// Ends the feeders of an attempt and drops its connection, however the attempt ends.
struct AttemptTeardown {
  core::CancellationToken attempt_over;
  std::shared_ptr<WsConnection> conn;
  // Runs on every exit of run_attempt once built. Cancelling attempt_over also cancels its child
  // hello_done, which ends the Hello timer, the ticker and the shutdown watcher. The connection is
  // then closed at once.
  ~AttemptTeardown() {
    attempt_over.cancel();
    if (conn) conn->close_now();
  }
};

// Prefers the frame's own id and moves it out, so it is called at most once per payload. Otherwise
// it copies a string id from inside an object d, else it returns "". For
// {"id":"ev-1","d":{"id":"m"}} it gives "ev-1".
std::string event_id(RawPayload& p) {
  if (p.id) return std::move(*p.id);
  if (p.d.is_object()) {
    auto it = p.d.find("id");
    if (it != p.d.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

}  // namespace

asio::awaitable<void> emit_gateway_event(SessionContext& ctx, GatewayEvent event) {
  // Overwrites bot_id with the session's own, whatever the caller set.
  event.bot_id = ctx.config.bot_id;
  (void)co_await ctx.events.send(std::move(event));
}

void publish_session_status(core::WatchPublisher<SessionStatus>& status, SessionStatus value) {
  status.publish(std::move(value));
}

SessionStatus publish_final_status(core::WatchPublisher<SessionStatus>& status,
                                   SessionStatus value) {
  status.publish(value);
  return value;
}

namespace {

// One attempt; `conn` is set once connected.
asio::awaitable<ConnectionOutcome> run_attempt(SessionContext& ctx,
                                               core::CancellationToken shutdown,
                                               ResumeState& resume,
                                               std::shared_ptr<WsConnection>& conn) {
  const std::string bot = ctx.config.bot_id;
  publish_session_status(ctx.status, SessionStatus::starting());

  // Address.
  auto fetch = ctx.config.url_fetcher;
  // Each failure before the connection exists returns a reconnect, so the session loop applies its
  // backoff and tries again.
  auto url = co_await ctx.blocking->run(fetch);
  if (!url) {
    log::warn(kLogTarget, "获取网关地址失败: " + url.error(), {core::bot_field(bot)});
    co_return reconnect();
  }

  // Access token.
  auto store = ctx.config.token_store;
  // The lambda captures copies of the store pointer, bot id and secret for the blocking run. A
  // missing store becomes a token error and so a reconnect.
  auto get_token = [store, bot, secret = ctx.config.app_secret]() -> qqapi::ApiResult<std::string> {
    if (!store) {
      return std::unexpected(qqapi::framework_api_error(qqapi::kErrToken, "no token store"));
    }
    return store->get_access_token(bot, secret);
  };
  auto token = co_await ctx.blocking->run(get_token);
  if (!token) {
    log::warn(kLogTarget, "获取凭证失败: " + qqapi::fmt_api_error(token.error()),
              {core::bot_field(bot)});
    co_return reconnect();
  }

  // Connect.
  auto options = ctx.ws_options;
  auto connected = co_await ws_connect(*url, options);
  if (!connected) {
    log::warn(kLogTarget, "网关连接失败: " + connected.error(),
              {core::bot_field(bot), {"url", *url}});
    co_return reconnect();
  }
  // Set through the caller's reference so run_gateway_connection can inspect the connection after
  // the attempt returns.
  conn = *connected;

  const auto executor = co_await asio::this_coro::executor;
  auto [loop_tx, loop_rx] = core::make_channel<LoopInput>(executor, kLoopQueue);
  // Built before any feeder is spawned, so its destructor cancels them on every later return.
  // attempt_over is a child of shutdown, so session shutdown also ends it.
  AttemptTeardown teardown{shutdown.child(), conn};
  auto hello_done = teardown.attempt_over.child();
  asio::co_spawn(executor, read_frames(conn, loop_tx, bot), asio::detached);
  asio::co_spawn(executor, watch_shutdown(shutdown, teardown.attempt_over, loop_tx),
                 asio::detached);
  asio::co_spawn(executor, time_hello(ctx.limits.hello_timeout, hello_done, loop_tx),
                 asio::detached);

  // Hello.
  std::optional<milliseconds> period;
  while (!period) {
    // A closed or empty receive is handled like Shutdown.
    auto input = (co_await loop_rx.recv()).value_or(std::nullopt);
    if (!input || std::holds_alternative<Shutdown>(*input)) {
      co_return ConnectionOutcome{ConnectionOutcome::Kind::kStopped, {}};
    }
    if (std::holds_alternative<HelloTimeout>(*input)) {
      log::warn(kLogTarget, "等待网关 Hello 超时", {core::bot_field(bot)});
      co_return reconnect();
    }
    auto* frame = std::get_if<WsFrame>(&*input);
    if (!frame) continue;
    if (is_last_frame(*frame)) co_return reconnect();
    // Binary, skipped and undecodable frames are passed over, but the first decodable text frame
    // must be Hello; any other op drops the attempt.
    if (frame->kind != WsFrame::Kind::kText) continue;
    auto payload = parse_raw_payload(frame->data);
    if (!payload) continue;
    if (payload->op != kOpHello) co_return reconnect();
    // Zero, absurdly short or absurdly long periods are kept within bounds.
    const std::uint64_t asked = read_heartbeat_interval(payload->d);
    const auto low = static_cast<std::uint64_t>(ctx.limits.min_heartbeat.count());
    const auto high = static_cast<std::uint64_t>(ctx.limits.max_heartbeat.count());
    // Example with min_heartbeat 5000 ms and max_heartbeat 60000 ms: a Hello asking 0 gets 5000,
    // and one asking 41250 keeps it. std::clamp requires min_heartbeat not to exceed
    // max_heartbeat.
    period = milliseconds(static_cast<milliseconds::rep>(std::clamp(asked, low, high)));
  }
  // Cancelling hello_done makes time_hello return without sending. A HelloTimeout already queued
  // is ignored by the main loop.
  hello_done.cancel();

  // Identify or Resume.
  std::string hello_reply =
      resume.session_id.empty()
          ? build_identify_payload(*token, ctx.config.intents)
          : build_resume_payload(*token, resume.session_id, resume.last_seq.value_or(0));
  if (!co_await conn->send_text(std::move(hello_reply))) co_return reconnect();

  // Spawned only after the reply is sent, so heartbeat periods are counted from then.
  asio::co_spawn(executor, tick_heartbeats(*period, teardown.attempt_over, loop_tx),
                 asio::detached);
  // Starts true so the first tick sends. Each tick needs the previous heartbeat acknowledged: with
  // a 41250 ms period, a heartbeat at 41.25 s left unacknowledged ends the attempt at the tick at
  // 82.5 s.
  bool heartbeat_acked = true;

  for (;;) {
    auto input = (co_await loop_rx.recv()).value_or(std::nullopt);
    if (!input || std::holds_alternative<Shutdown>(*input)) {
      co_return ConnectionOutcome{ConnectionOutcome::Kind::kStopped, {}};
    }
    if (std::holds_alternative<HelloTimeout>(*input)) continue;
    if (std::holds_alternative<Tick>(*input)) {
      if (!heartbeat_acked) {
        log::warn(kLogTarget, "心跳未获 ACK，判定僵尸连接", {core::bot_field(bot)});
        co_return reconnect();
      }
      if (!co_await conn->send_text(build_heartbeat_payload(resume.last_seq))) {
        co_return reconnect();
      }
      heartbeat_acked = false;
      continue;
    }

    auto& frame = std::get<WsFrame>(*input);
    switch (frame.kind) {
      case WsFrame::Kind::kEnded:
        log::warn(kLogTarget, "网关连接被服务端关闭（流结束）", {core::bot_field(bot)});
        co_return reconnect();
      case WsFrame::Kind::kFailed:
        log::warn(kLogTarget, "网关连接错误: " + frame.data, {core::bot_field(bot)});
        co_return reconnect();
      case WsFrame::Kind::kClose:
        if (is_fatal_close_code(frame.close_code)) {
          co_return ConnectionOutcome{ConnectionOutcome::Kind::kFatal,
                                      fatal_close_detail(frame.close_code)};
        }
        log::warn(kLogTarget, "网关发送关闭帧",
                  {core::bot_field(bot), {"code", frame.close_code}, {"reason", frame.data}});
        // Fatal codes already ended the session above, without logging. Reset codes clear
        // ResumeState so the next attempt identifies, and every other code reconnects with the
        // session kept.
        if (is_session_reset_close_code(frame.close_code)) resume = ResumeState{};
        co_return reconnect();
      case WsFrame::Kind::kBinary:
      case WsFrame::Kind::kSkipped:
        continue;
      case WsFrame::Kind::kText:
        break;
    }

    auto payload = parse_raw_payload(frame.data);
    if (!payload) continue;
    // Any decoded frame carrying s advances last_seq before its op is handled, whatever the op.
    if (payload->s) resume.last_seq = payload->s;
    switch (payload->op) {
      case kOpDispatch: {
        if (!payload->t) break;
        if (*payload->t == "READY") {
          // A READY without a text session_id leaves it empty, so the next attempt identifies
          // instead of resuming.
          resume.session_id = read_session_id(payload->d);
          publish_session_status(ctx.status, SessionStatus::running());
          GatewayEvent ready{bot, ReadyEvent{payload->d}};
          co_await emit_gateway_event(ctx, std::move(ready));
          log::info(kLogTarget, "网关会话已建立",
                    {core::bot_field(bot), {"session", resume.session_id}});
        } else if (*payload->t == "RESUMED") {
          publish_session_status(ctx.status, SessionStatus::running());
          // RESUMED is reported as a ReadyEvent carrying JSON null.
          GatewayEvent ready{bot, ReadyEvent{nullptr}};
          co_await emit_gateway_event(ctx, std::move(ready));
          log::info(kLogTarget, "会话恢复成功", {core::bot_field(bot)});
        } else {
          GatewayEvent dispatch{bot, DispatchEvent{std::move(*payload->t), event_id(*payload),
                                                   std::move(payload->d)}};
          co_await emit_gateway_event(ctx, std::move(dispatch));
        }
        break;
      }
      case kOpHeartbeat: {
        // A failed send is left to the next timer tick to notice.
        co_await conn->send_text(build_heartbeat_payload(resume.last_seq));
        break;
      }
      case kOpReconnect:
        log::warn(kLogTarget, "服务端要求重连（op=7，会话迁移/连接轮换）", {core::bot_field(bot)});
        co_return reconnect();
      case kOpInvalidSession: {
        // Only a d of literal true keeps the session for resuming; false, absent or any other
        // value clears it.
        const bool resumable = payload->d.is_boolean() && payload->d.get<bool>();
        log::warn(kLogTarget, "会话无效（op=9）", {core::bot_field(bot), {"resumable", resumable}});
        if (!resumable) resume = ResumeState{};
        co_return reconnect();
      }
      case kOpHeartbeatAck:
        heartbeat_acked = true;
        break;
      default:
        break;
    }
  }
}

}  // namespace

asio::awaitable<ConnectionOutcome> run_gateway_connection(SessionContext& ctx,
                                                          core::CancellationToken shutdown,
                                                          ResumeState& resume) {
  std::shared_ptr<WsConnection> conn;
  auto outcome = co_await run_attempt(ctx, shutdown, resume, conn);
  // The session is dropped only on a reconnect from a connection that ended part-way through an
  // oversized message while a session is held. A failed connect leaves conn null and skips this.
  if (outcome.kind == ConnectionOutcome::Kind::kReconnect && conn && conn->in_oversized_message() &&
      !resume.session_id.empty()) {
    // A Resume would have the platform send that message again, and end the connection again.
    log::warn(kLogTarget, "网关连接在超限消息中途结束，将重新鉴权而不恢复会话，其间的事件可能丢失",
              {core::bot_field(ctx.config.bot_id), {"session", resume.session_id}});
    resume = ResumeState{};
  }
  co_return outcome;
}

asio::awaitable<SessionStatus> run_gateway_session(SessionContext ctx,
                                                   core::CancellationToken shutdown) {
  // Lives for the whole session and carries session_id and last_seq from one attempt to the next.
  ResumeState resume;
  std::size_t attempt = 0;
  for (;;) {
    // Checked before every attempt, so no attempt starts once shutdown is cancelled.
    if (shutdown.is_cancelled()) {
      co_return publish_final_status(ctx.status, SessionStatus::stopped());
    }
    auto outcome = co_await run_gateway_connection(ctx, shutdown, resume);
    switch (outcome.kind) {
      case ConnectionOutcome::Kind::kStopped:
        co_return publish_final_status(ctx.status, SessionStatus::stopped());
      case ConnectionOutcome::Kind::kFatal:
        co_return publish_final_status(ctx.status, SessionStatus::fatal(outcome.detail));
      case ConnectionOutcome::Kind::kReconnect:
        break;
    }
    // An attempt that reached running restarts the backoff list. With backoff {1 s, 2 s}, repeated
    // failures wait 1 s, 2 s, then 30 s each; after a running attempt the next wait is 1 s again.
    if (ctx.status.get().kind == SessionStatus::Kind::kRunning) attempt = 0;
    const milliseconds delay = attempt < ctx.config.backoff.size()
                                   ? ctx.config.backoff[attempt]
                                   : milliseconds(std::chrono::seconds(30));
    ++attempt;
    publish_session_status(ctx.status, SessionStatus::reconnecting());
    GatewayEvent notice{ctx.config.bot_id, ReconnectingEvent{}};
    co_await emit_gateway_event(ctx, std::move(notice));
    log::warn(kLogTarget, "网关重连中",
              {core::bot_field(ctx.config.bot_id),
               {"wait_ms", static_cast<std::int64_t>(delay.count())}});
    // A true or empty result means shutdown came during the wait. False means the delay passed and
    // the next attempt starts.
    if ((co_await shutdown.wait_for(delay)).value_or(true)) {
      co_return publish_final_status(ctx.status, SessionStatus::stopped());
    }
  }
}

}  // namespace velkor::gateway
