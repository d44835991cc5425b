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
  const nlohmann::json record = {{"source", line.source},
                                 {"level", line.level},
                                 {"line", line.line},
                                 {"seq", line.seq},
                                 {"ts", line.ts}};
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandResult log_stream(const FwSlot& fw, std::shared_ptr<Shell> shell,
                         const asio::any_io_executor& executor) {
  auto state = fw.get();
  if (!state) return std::unexpected(std::string(kFrameworkStarting));

  auto& forwarder = *state->log_stream_cancel;
  std::lock_guard lock(forwarder.mutex);
  auto tail = state->admin->log_hub->subscribe_after_history(kLogReplayLimit);
  if (!forwarder.token) {
    const auto stop = state->shutdown->child();
    forwarder.token = std::make_shared<const core::CancellationToken>(stop);
    // On a strand: each wait races the next line against the stop, whose two sides must not
    // end on two threads at once.
    asio::co_spawn(asio::make_strand(executor),
                   forward_log_lines(std::move(shell), std::move(tail.receiver), stop),
                   asio::detached);
  }
  nlohmann::json answer = nlohmann::json::array();
  for (const auto& line : tail.history) answer.push_back(panel_log_payload(line));
  return answer;
}

asio::awaitable<void> forward_log_lines(std::shared_ptr<Shell> shell,
                                        core::BroadcastReceiver<host::LogLine> receiver,
                                        core::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  while (!stop.is_cancelled()) {
    auto next = co_await (core::recv(receiver) || stop.cancelled());
    if (next.index() == 1) break;
    auto& got = std::get<0>(next);
    if (!got) break;  // cancelled together with the forwarder
    if (auto* line = std::get_if<host::LogLine>(&*got)) {
      shell->emit(kPanelLogEvent, panel_log_payload(*line));
    } else if (std::holds_alternative<core::Closed>(*got)) {
      break;
    }
    // Lagged: the next receive starts at the oldest record still held.
  }
}

}  // namespace velkor::console
