// The live log of the pages: the command log_stream replays the log hub's recent records and
// starts a forwarder that sends each new record to the pages as the shell event "panel-log".
// One forwarder is active at a time: each call ends the one before.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "console/src/commands/commands.h"
#include "console/src/shell/shell.h"
#include "console/src/state/framework_state.h"
#include "core/async/cancellation.h"
#include "core/broadcast.h"
#include "host/logs.h"

namespace velkor::console {

inline constexpr std::string_view kPanelLogEvent = "panel-log";

// At most this many records of the history are replayed by one call.
inline constexpr std::size_t kLogReplayLimit = 200;

// The payload of "panel-log": a JSON string holding the compact JSON text of the record, keys
// in byte order: {"level":…,"line":…,"source":…,"ts":…}.
nlohmann::json panel_log_payload(const host::LogLine& line);

// Before start-up has published the state in `fw`: kFrameworkStarting, and nothing else
// happens. Otherwise, in this order: ends the active forwarder (fires the signal kept in the
// state's log_stream_cancel) and keeps a new signal there (firing any other that a concurrent
// call kept meanwhile); subscribes to the hub; copies the newest kLogReplayLimit records of the
// history and emits them, oldest first; starts forward_log_lines on `executor`. Subscribing
// before copying loses no record; one logged between the two arrives twice. The new signal is
// a child of the state's shutdown, so the forwarder also ends at exit. Null.
CommandResult log_stream(const FwSlot& fw, std::shared_ptr<Shell> shell,
                         const boost::asio::any_io_executor& executor);

// Emits every record `receiver` yields until `stop` fires or the hub's broadcast closes. A
// receiver that fell behind goes on with the oldest record still held, telling nobody. The
// receiver is dropped when the task ends.
boost::asio::awaitable<void> forward_log_lines(std::shared_ptr<Shell> shell,
                                               core::BroadcastReceiver<host::LogLine> receiver,
                                               core::CancellationToken stop);

}  // namespace velkor::console
