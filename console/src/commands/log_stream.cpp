/*
 * Serves the log_stream command and the live log forwarder. panel_log_payload turns a hub record
 * into a JSON string that holds its compact text, and both the command's answer and the
 * forwarder's events use it. log_stream subscribes to the hub and checks the forwarder slot under
 * one mutex, so at most one forward_log_lines task is started, and its receiver starts right after
 * the history the same call answers. The forwarder keeps the highest seq it has emitted and uses
 * it to fill gaps from the hub's history and to drop repeats.
 */
#include "console/src/commands/log_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "admin/admin_context.h"
#include "console/src/state/log_handles.h"
#include "core/async/broadcast_recv.h"
#include "core/async/cancellation.h"
#include "host/logs.h"

namespace velkor::console {

namespace asio = boost::asio;

nlohmann::json panel_log_payload(const host::LogLine& line) {
  // The object's keys come out in byte order because nlohmann::json stores objects in a sorted
  // map.
  const nlohmann::json record = {{"source", line.source},
                                 {"level", line.level},
                                 {"line", line.line},
                                 {"seq", line.seq},
                                 {"ts", line.ts}};
  // The -1 indent gives compact text. The replace handler swaps invalid UTF-8 in a log line for
  // U+FFFD instead of throwing. The returned std::string becomes a JSON string value, not an
  // object.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<LogStreamArgs, std::string> read_log_stream_args(const nlohmann::json& args) {
  LogStreamArgs out;
  // Arguments that are not an object, such as [1], are read as "no after_seq" rather than as an
  // error.
  if (!args.is_object()) return out;
  const auto it = args.find("after_seq");
  if (it == args.end() || it->is_null()) return out;
  // is_number_integer accepts both signed and unsigned storage. An unsigned value up to 2^64-1
  // passes, a signed -1 is rejected, and 1.5, "5" and true fail the first test.
  if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0)) {
    return std::unexpected(
        std::string("命令 log_stream 的参数 after_seq 类型不符，应为非负整数或 null"));
  }
  out.after_seq = it->get<std::uint64_t>();
  return out;
}

namespace {

nlohmann::json payloads(const std::vector<host::LogLine>& lines) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& line : lines) out.push_back(panel_log_payload(line));
  return out;
}

}  // namespace

CommandResult log_stream(const FwSlot& fw, std::shared_ptr<Shell> shell,
                         const asio::any_io_executor& executor, const LogStreamArgs& args) {
  auto state = fw.get();
  if (!state) return std::unexpected(std::string(kFrameworkStarting));

  const auto& hub = state->admin->log_hub;
  auto& forwarder = *state->log_stream_cancel;
  // The lock covers both the subscription and the token check. Two concurrent calls therefore
  // cannot both see no token and start two forwarders.
  std::lock_guard lock(forwarder.mutex);
  auto tail = hub->subscribe_after_history(kLogReplayLimit);
  if (!forwarder.token) {
    const auto stop = state->shutdown->child();
    forwarder.token = std::make_shared<const core::CancellationToken>(stop);
    // With history seqs 1..50, after is 50, so any line at or below 50 that the receiver still
    // yields is skipped. With no history, after is 0 and every line passes.
    const std::uint64_t after = tail.history.empty() ? 0 : tail.history.back().seq;
    // On a strand: each wait races the next line against the stop, whose two sides must not
    // end on two threads at once.
    asio::co_spawn(asio::make_strand(executor),
                   forward_log_lines(std::move(shell), hub, std::move(tail.receiver), after, stop),
                   asio::detached);
  }
  if (!args.after_seq) return payloads(tail.history);

  const auto after = hub->lines_after(*args.after_seq);
  // With the hub's newest at 2500, an after_seq of 9000 cannot come from this run, so the plain
  // history is answered with missed 0.
  if (*args.after_seq > after.newest) {
    return nlohmann::json{{"records", payloads(tail.history)}, {"missed", std::uint64_t{0}}};
  }
  return nlohmann::json{{"records", payloads(after.lines)}, {"missed", after.gone}};
}

asio::awaitable<void> forward_log_lines(std::shared_ptr<Shell> shell,
                                        std::weak_ptr<host::LogHub> hub,
                                        core::BroadcastReceiver<host::LogLine> receiver,
                                        std::uint64_t after, core::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  // last is shared by send and the lag branch, so a replayed line and the same line arriving later
  // from the receiver are emitted once.
  std::uint64_t last = after;
  const auto send = [&](const host::LogLine& line) {
    if (line.seq <= last) return;  // already sent from the history
    last = line.seq;
    shell->emit(kPanelLogEvent, panel_log_payload(line));
  };
  while (!stop.is_cancelled()) {
    // The || operator yields a variant. Index 1 means the stop fired first.
    auto next = co_await (core::recv(receiver) || stop.cancelled());
    if (next.index() == 1) break;
    auto& got = std::get<0>(next);
    if (!got) break;  // cancelled together with the forwarder
    if (auto* line = std::get_if<host::LogLine>(&*got)) {
      send(*line);
    } else if (std::holds_alternative<core::Lagged>(*got)) {
      // The receiver goes on with the oldest record the broadcast still holds; those lost before
      // it come from the history, which holds more. What the history lost too, the pages see as a
      // gap in the numbers, and ask for.
      if (const auto held = hub.lock()) {
        // lines_after(last) replays only what follows the last emitted seq. Lines the receiver
        // then yields again have seq <= last and are dropped by send.
        for (const auto& line : held->lines_after(last).lines) send(line);
      }
    } else if (std::holds_alternative<core::Closed>(*got)) {
      break;
    }
  }
}

}  // namespace velkor::console
