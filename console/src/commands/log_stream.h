// The live log of the pages: the command log_stream answers the log hub's recent records to the
// page that asked, and makes sure a forwarder sends each new record to every page as the shell
// event "panel-log". One forwarder runs for the program: the first call starts it, later calls
// leave it running, so that each record reaches each page once.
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

// The payload of "panel-log" and each item of log_stream's answer: a JSON string holding the
// compact JSON text of the record, keys in byte order: {"level":…,"line":…,"seq":…,"source":…,
// "ts":…}. A page keeps a record only if its seq is above the last one it kept: the answer and
// the events may both hold a record, and the events may come before the answer.
nlohmann::json panel_log_payload(const host::LogLine& line);

// Before start-up has published the state in `fw`: kFrameworkStarting, and nothing else
// happens. Otherwise, under the lock of the state's log_stream_cancel: takes the newest
// kLogReplayLimit records of the history together with a receiver of every later record
// (LogHub::subscribe_after_history); when no forwarder runs, keeps there a stop signal that is
// a child of the state's shutdown and starts forward_log_lines with the receiver on `executor`
// (else the receiver is dropped). The answer: the records' payloads, oldest first, as a JSON
// array. Nothing of the history is emitted: the other pages have it already.
CommandResult log_stream(const FwSlot& fw, std::shared_ptr<Shell> shell,
                         const boost::asio::any_io_executor& executor);

// Emits every record `receiver` yields until `stop` fires or the hub's broadcast closes. A
// receiver that fell behind goes on with the oldest record still held, telling nobody. The
// receiver is dropped when the task ends.
boost::asio::awaitable<void> forward_log_lines(std::shared_ptr<Shell> shell,
                                               core::BroadcastReceiver<host::LogLine> receiver,
                                               core::CancellationToken stop);

}  // namespace velkor::console
