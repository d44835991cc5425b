// Moving app events to the apps: a forwarding task from the app-event broadcast into the
// dispatch channel, the dispatch thread that encodes each event once and offers it to every
// running, subscribed app serving the event's bot, and one event thread per app that calls the
// app's event export. No hand-over ever waits: a full queue drops the event with a warning.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "core/async/blocking_channel.h"
#include "core/async/cancellation.h"
#include "core/broadcast.h"
#include "host/app_entry.h"
#include "host/app_host.h"
#include "host/logs.h"
#include "proto/codec.h"

namespace velkor::host {

using AppEventMessage = ::velkor::app::v2::AppEvent;

inline constexpr std::size_t kDispatchChannelCapacity = 1024;
inline constexpr std::string_view kDispatchThreadName = "velkor-dispatch";

// Runs until `shutdown` is cancelled or the broadcast closes. A full (or abandoned) dispatch
// channel drops the event with WARN "事件派发通道已满，丢弃事件"; lost broadcast items are
// reported with WARN "事件总线滞后 <n> 条". Run it on one thread or a strand (it races the
// shutdown against the end of the broadcast).
boost::asio::awaitable<void> route_events_to_dispatch(
    core::BroadcastReceiver<AppEventMessage> events, core::BlockingSender<AppEventMessage> dispatch,
    core::CancellationToken shutdown);

// Body of the dispatch thread. Runs until `shutdown` is cancelled (noticed within 200 ms,
// without draining the channel) or every sender of the channel is gone.
void dispatch_thread_main(core::BlockingReceiver<AppEventMessage> events,
                          std::shared_ptr<AppHost> host, core::CancellationToken shutdown);

// Starts the thread "velkor-dispatch" running dispatch_thread_main and returns it (the caller
// joins it); "派发线程创建失败" when the system refuses a thread. Throws nothing.
std::expected<std::thread, std::string> start_dispatch_thread(
    core::BlockingReceiver<AppEventMessage> events, std::shared_ptr<AppHost> host,
    core::CancellationToken shutdown);

// Body of an app's event thread: calls the app's event export for each queued event until the
// queue closes (unload) or the handler crashes. A crash marks the app Failed
// ("事件处理崩溃 code=0x<8 hex digits>"), records the audit entry "app.crashed" and ends the
// thread; events still queued are dropped.
void app_event_thread_main(core::BlockingReceiver<EventBytes> queue,
                           std::shared_ptr<AppEntry> entry, std::shared_ptr<AuditRing> audit);

// Starts the thread "velkor-app-ev-<name>" (cut to the system's 15 bytes) running
// app_event_thread_main; "应用派发线程创建失败" when the system refuses a thread. Throws nothing.
std::expected<void, std::string> start_app_event_thread(core::BlockingReceiver<EventBytes> queue,
                                                        std::shared_ptr<AppEntry> entry,
                                                        std::shared_ptr<AuditRing> audit);

}  // namespace velkor::host
