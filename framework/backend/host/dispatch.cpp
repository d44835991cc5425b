/*
 * Carries app events from the broadcast to each app's handler in three hops. A Forwarder, driven
 * by route_events_to_dispatch, moves broadcast items into a bounded blocking channel. The dispatch
 * thread takes them from that channel, encodes each one once, and offers the same bytes to every
 * matching app's own queue. Each app's event thread then hands those bytes to
 * LoadedLibrary::deliver_event. The AppEntry status is shared between the hops: when an app thread
 * marks its app failed, offer() stops queueing events for that app.
 */
#include "host/dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/log.h"
#include "os/thread_name.h"
#include "os/thread_slice.h"
#include "proto/app_event.h"

namespace velkor::host {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "velkor_host::host";
// Longest wait for one event in dispatch_thread_main before the loop checks the shutdown token
// again.
constexpr auto kDispatchPoll = std::chrono::milliseconds(200);

// Gives up at the first filter that fails, so a stopped, failed, unsubscribed or unbound app never
// sees the event and logs nothing.
void offer(AppEntry& entry, const EventBytes& bytes, std::string_view type_name,
           std::string_view bot_id, const BotBindings& bindings) {
  if (!entry.subscribes_to(type_name)) return;
  if (entry.status().kind != AppStatus::Kind::kRunning) return;
  const std::string name = entry.name();
  if (!bindings.serves(name, bot_id)) return;
  // An empty result is skipped silently; any result other than kSent counts as a drop and logs one
  // warning per app per event.
  const auto sent = entry.offer_event(bytes);
  if (!sent) return;
  if (*sent != core::SendResult::kSent) {
    log::warn(kTarget, "应用事件队列已满，丢弃该应用的一条事件", {{"app", name}});
  }
}

void dispatch_one(const AppEventMessage& event, const AppHost& host) {
  auto encoded = proto::encode(event);
  if (!encoded) return;  // only for events of 2 GiB or more
  // Every app receives the same shared buffer, so an event is encoded once however many apps take
  // it.
  const EventBytes bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*encoded));
  const std::string_view type_name =
      proto::event_type_name(static_cast<std::int32_t>(event.type()));
  const std::string_view bot_id = proto::event_bot_id(event);
  // A refusal or drop by one app does not end the loop; the remaining apps are still offered the
  // event.
  for (const auto& entry : host.list_apps()) {
    offer(*entry, bytes, type_name, bot_id, host.bindings());
  }
}

}  // namespace

namespace {

using Ready = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Moves events from the broadcast into the dispatch channel on the thread that published them:
// the broadcast calls the waker right after the send, and the waker takes what is waiting
// there and then. Going through the runtime instead would wake one of its threads per event.
// One drain runs at a time (a drain asked for meanwhile is done by the running one), so the
// events keep their order.
class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  Forwarder(core::BroadcastReceiver<AppEventMessage> events,
            core::BlockingSender<AppEventMessage> dispatch, std::shared_ptr<Ready> closed)
      : events_(std::move(events)), dispatch_(std::move(dispatch)), closed_(std::move(closed)) {}

  // Drains what is waiting, then waits (without a thread) for the next send or the close.
  void kick() {
    // requests_ counts kicks that are not yet served. Only the kick that raised it from 0 drains;
    // the others just add to the count.
    if (requests_.fetch_add(1) != 0) return;  // the running drain will go round again
    int taken = 1;
    for (;;) {
      drain_and_arm();
      // Example: the drain started at 1 and two kicks arrived meanwhile, giving 3. fetch_sub(1)
      // returns 3, so left = 2 and one more drain covers both kicks. fetch_sub(2) then leaves 0
      // and the loop ends.
      const int left = requests_.fetch_sub(taken) - taken;
      if (left == 0) return;
      taken = left;
    }
  }

  // No event is forwarded from here on; lets go of the broadcast and of the dispatch channel.
  void stop() {
    // These are declared before the lock, so they are destroyed after it is released: the receiver
    // and sender are let go outside mu_.
    std::optional<core::BroadcastReceiver<AppEventMessage>> events;
    std::optional<core::BlockingSender<AppEventMessage>> dispatch;
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Cancels the waker armed by the last drain before the receiver is moved out.
    events_.cancel_notify();
    events.emplace(std::move(events_));
    dispatch.emplace(std::move(dispatch_));
  }

 private:
  void drain_and_arm() {
    std::lock_guard lock(mu_);
    // A waker that fires after stop() finds stopped_ set and moves nothing.
    if (stopped_) return;
    for (;;) {
      auto got = events_.try_recv();
      if (auto* event = std::get_if<AppEventMessage>(&got)) {
        // try_send never blocks the publishing thread; a full channel costs this one event only.
        if (dispatch_.try_send(std::move(*event)) != core::SendResult::kSent) {
          log::warn(kTarget, "事件派发通道已满，丢弃事件");
        }
        continue;
      }
      if (auto* lagged = std::get_if<core::Lagged>(&got)) {
        log::warn(kTarget, fmt::format("事件总线滞后 {} 条", lagged->skipped));
        continue;
      }
      // On close no waker is armed, and the single-slot closed_ channel wakes the awaiting
      // route_events_to_dispatch.
      if (std::holds_alternative<core::Closed>(got)) {
        closed_->try_send(boost::system::error_code{});
        return;
      }
      break;  // empty
    }
    // Called at once, here, when something arrived meanwhile: kick() then only counts it.
    events_.notify_when_ready([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->kick();
    });
  }

  std::atomic<int> requests_{0};
  std::mutex mu_;  // held by a drain and by stop()
  bool stopped_ = false;
  core::BroadcastReceiver<AppEventMessage> events_;
  core::BlockingSender<AppEventMessage> dispatch_;
  std::shared_ptr<Ready> closed_;
};

}  // namespace

asio::awaitable<void> route_events_to_dispatch(core::BroadcastReceiver<AppEventMessage> events,
                                               core::BlockingSender<AppEventMessage> dispatch,
                                               core::CancellationToken shutdown) {
  const auto executor = co_await asio::this_coro::executor;
  // Capacity 1, so the try_send in drain_and_arm can store the close signal even before
  // async_receive is waiting.
  auto closed = std::make_shared<Ready>(executor, 1);
  auto forwarder = std::make_shared<Forwarder>(std::move(events), std::move(dispatch), closed);
  // A shutdown that came first skips the first drain, and stop() below runs straight away.
  if (!shutdown.is_cancelled()) {
    forwarder->kick();
    // Whichever side finishes first cancels the other.
    co_await (shutdown.cancelled() || closed->async_receive(asio::use_awaitable));
  }
  // Reached on shutdown and on close alike, so the broadcast and the dispatch channel are always
  // released before the task ends.
  forwarder->stop();
}

void dispatch_thread_main(core::BlockingReceiver<AppEventMessage> events,
                          std::shared_ptr<AppHost> host, core::CancellationToken shutdown) {
  while (!shutdown.is_cancelled()) {
    // A timeout returns neither alternative below, so the loop only rechecks the token; events
    // still queued at cancellation are left in the channel.
    auto got = events.recv_for(kDispatchPoll);
    if (std::holds_alternative<core::RecvDisconnected>(got)) return;
    if (auto* event = std::get_if<AppEventMessage>(&got)) dispatch_one(*event, *host);
  }
}

std::expected<std::thread, std::string> start_dispatch_thread(
    core::BlockingReceiver<AppEventMessage> events, std::shared_ptr<AppHost> host,
    core::CancellationToken shutdown) {
  // std::thread throws std::system_error when the system cannot start a thread; that is turned
  // into the error string.
  try {
    return std::thread([events = std::move(events), host = std::move(host),
                        shutdown = std::move(shutdown)]() mutable {
      os::set_current_thread_name(kDispatchThreadName);
      os::request_short_slice(os::kEventPathSlice);
      dispatch_thread_main(std::move(events), std::move(host), std::move(shutdown));
    });
  } catch (const std::system_error&) {
    return std::unexpected(std::string("派发线程创建失败"));
  }
}

void app_event_thread_main(core::BlockingReceiver<EventBytes> queue,
                           std::shared_ptr<AppEntry> entry, std::shared_ptr<AuditRing> audit) {
  const std::string name = entry->name();
  // The loop ends when recv yields nothing, which is when the queue closes.
  while (auto bytes = queue.recv()) {
    auto library = entry->library_ref();
    // Without a library the event is skipped, but the thread keeps waiting for the next one.
    if (!library) continue;
    const auto outcome = library->deliver_event((*bytes)->data(), (*bytes)->size());
    // A shutdown deferred to this delivery ran right after the event; a nonzero code from it is
    // only logged.
    if (outcome.deferred_shutdown_code && *outcome.deferred_shutdown_code != 0) {
      log::warn(kTarget, "应用 shutdown 异常",
                {{"app", name}, {"code", *outcome.deferred_shutdown_code}});
    }
    if (outcome.code == 0) continue;
    // Marking the app failed first stops offer() from queueing more events for it. The audit entry
    // comes before the log line. Example: code 5 is shown as "0x00000005".
    set_app_status(entry->status_cell(),
                   AppStatus::failed(fmt::format("事件处理崩溃 code=0x{:08x}", outcome.code)));
    record_audit(*audit, "host", "app.crashed", name,
                 fmt::format("事件派发异常码 0x{:08x}，已标记 failed", outcome.code));
    log::error(kTarget, "应用事件处理崩溃（已停用派发）", {{"app", name}, {"code", outcome.code}});
    // Ending the thread leaves any events still queued unhandled.
    return;
  }
}

std::expected<void, std::string> start_app_event_thread(core::BlockingReceiver<EventBytes> queue,
                                                        std::shared_ptr<AppEntry> entry,
                                                        std::shared_ptr<AuditRing> audit) {
  try {
    // The name is built before the capture list moves entry away.
    const std::string thread_name = fmt::format("velkor-app-ev-{}", entry->name());
    std::thread([queue = std::move(queue), entry = std::move(entry), audit = std::move(audit),
                 thread_name]() mutable {
      os::set_current_thread_name(thread_name);
      os::request_short_slice(os::kEventPathSlice);
      app_event_thread_main(std::move(queue), std::move(entry), std::move(audit));
    }).detach();
    return {};
  } catch (const std::system_error&) {
    return std::unexpected(std::string("应用派发线程创建失败"));
  }
}

}  // namespace velkor::host
