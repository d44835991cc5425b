// The live log of the pages: the command log_stream answers the log hub's recent records to the
// page that asked (or, with after_seq, those after the last one the page has), and makes sure a
// forwarder sends each new record to every page as the shell event "panel-log". One forwarder
// runs for the program: the first call starts it, later calls leave it running, so that each
// record reaches each page once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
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

struct LogStreamArgs {
  // The seq of the last record the page has; absent or null: the page has none yet.
  std::optional<std::uint64_t> after_seq = std::nullopt;
};

// "after_seq": absent, null or an integer from 0 to 2^64 - 1, else the argument error of the
// commands (commands.h) with the type "非负整数或 null".
std::expected<LogStreamArgs, std::string> read_log_stream_args(const nlohmann::json& args);

// Before start-up has published the state in `fw`: kFrameworkStarting, and nothing else
// happens. Otherwise, under the lock of the state's log_stream_cancel: takes the newest
// kLogReplayLimit records of the history together with a receiver of every later record
// (LogHub::subscribe_after_history); when no forwarder runs, keeps there a stop signal that is
// a child of the state's shutdown and starts forward_log_lines with the receiver on `executor`
// (else the receiver is dropped). Nothing of the history is emitted: the other pages have it
// already. The answer without after_seq: the records' payloads, oldest first, as a JSON array.
// With after_seq, the page missed records (its stream broke, or passed to another tab): the
// object {"records": [...], "missed": N}, the payloads of every held record numbered above
// after_seq, oldest first, and the number of those the hub no longer holds. An after_seq above
// the hub's newest number was given by an earlier run of the program: then "records" holds the
// newest kLogReplayLimit records, as without after_seq, and "missed" is 0.
CommandResult log_stream(const FwSlot& fw, std::shared_ptr<Shell> shell,
                         const boost::asio::any_io_executor& executor,
                         const LogStreamArgs& args = {});

// Emits every record `receiver` yields until `stop` fires or the hub's broadcast closes,
// `after` being the seq of the last record the pages had before. A receiver that fell behind
// is not left with a hole: the records it lost that the hub still holds are emitted from the
// hub's history, in order, and those it then receives again are not. The receiver is dropped
// when the task ends; the hub is not kept (its end closes the broadcast, which ends the task).
boost::asio::awaitable<void> forward_log_lines(std::shared_ptr<Shell> shell,
                                               std::weak_ptr<host::LogHub> hub,
                                               core::BroadcastReceiver<host::LogLine> receiver,
                                               std::uint64_t after, core::CancellationToken stop);

}  // namespace velkor::console
