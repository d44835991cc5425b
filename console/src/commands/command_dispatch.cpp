/*
 * Maps a native command name to a coroutine body and starts that body on the context's executor.
 * Each run_* wrapper first reads its JSON arguments with the matching read_*_args and, on failure,
 * answers the argument error without running the command. Otherwise it hands the command the parts
 * of the context it needs: the slot, the shell, the executor or the updater.
 * dispatch_console_command finds the entry in kCommands by exact name and spawns its body. The
 * completion handler turns a thrown exception into an error result and passes the result to the
 * invocation's answer, while kNames mirrors the table for console_command_names.
 */
#include "console/src/commands/command_dispatch.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <utility>

#include "console/src/commands/commands.h"
#include "console/src/commands/log_stream.h"
#include "console/src/update/self_update.h"
#include "core/async/blocking_pool.h"
#include "core/log.h"

namespace velkor::console {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The log target under which an exception escaping a body is reported.
constexpr std::string_view kTarget = "velkor_console_lib";

using Body = asio::awaitable<CommandResult> (*)(CommandContext, json);

// c is the body's own copy of the context, so moving its slot into fw_request leaves the
// dispatcher's context untouched; fw_request reads the published state itself.
asio::awaitable<CommandResult> run_fw_request(CommandContext c, json args) {
  auto read = read_fw_request_args(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return co_await fw_request(std::move(c.slot), std::move(*read));
}

asio::awaitable<CommandResult> run_log_stream(CommandContext c, json args) {
  auto read = read_log_stream_args(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // log_stream returns its result directly rather than being awaited; unlike float_show, it
  // receives the shell pointer and the executor along with the slot.
  co_return log_stream(*c.slot, c.shell, c.executor, *read);
}

asio::awaitable<CommandResult> run_float_show(CommandContext c, json args) {
  auto read = read_float_show_args(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return float_show(*c.slot, *c.shell, *read);
}

asio::awaitable<CommandResult> run_float_menu(CommandContext c, json) {
  co_return float_menu(*c.shell);
}

// Asks the shell to exit once the page had time to show the result; the orderly exit then
// ends in the restart as the new executable.
asio::awaitable<void> exit_after_delay(std::shared_ptr<Shell> shell) {
  // The timer runs on the executor this coroutine was spawned on, which is the context's executor,
  // so the exit is requested from the same runtime as the commands.
  asio::steady_timer timer(co_await asio::this_coro::executor, kUpdateExitDelay);
  // as_tuple keeps a cancelled or failed wait from throwing; the error code is discarded and the
  // exit is requested either way.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  shell->exit(0);
}

asio::awaitable<CommandResult> run_self_update(CommandContext c, json args) {
  auto read = read_self_update_args(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Without an updater or a blocking pool, the stub self_update answers kSelfUpdateNotAvailable;
  // the dispatch test takes this path because its context sets neither.
  if (!c.updater || !c.blocking) co_return self_update(*read);
  // The stored notice is read from the slot here, on the executor, before the work moves to the
  // pool.
  const auto notice = stored_update_notice(*c.slot);
  auto updater = c.updater;
  auto shell = c.shell;
  // A local copy gives the reference-capturing closure below storage that lives for the whole
  // co_await.
  const SelfUpdateArgs update_args = *read;
  // Captures by reference only: g++ 12 may destroy a temporary passed into co_await twice,
  // which is harmless only for a closure that owns nothing.
  auto result = co_await c.blocking->run([&updater, &shell, &update_args, &notice] {
    // The updater runs on a pool thread, so its blocking work does not stall the executor; the
    // captured locals stay alive because this frame stays suspended until run completes.
    return updater->run(update_args, notice, *shell);
  });
  // Only a successful update schedules the exit. Detaching it lets the answer below reach the page
  // first, and the timer then gives the page kUpdateExitDelay (1200 ms) to show it.
  if (result) asio::co_spawn(c.executor, exit_after_delay(shell), asio::detached);
  co_return result;
}

asio::awaitable<CommandResult> run_open_url_native(CommandContext, json args) {
  auto read = read_open_url_args(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // open_url_native needs nothing from the context; it checks the link and starts the system
  // opener by itself.
  co_return open_url_native(*read);
}

asio::awaitable<CommandResult> run_float_open_main(CommandContext c, json) {
  co_return float_open_main(*c.shell);
}

// One table entry: the exact name a page sends and the body that serves it.
struct Command {
  std::string_view name;
  Body body;
};

// console_command_names reports the names in this order. Names must stay distinct, because the
// lookup keeps the last match.
constexpr std::array<Command, 7> kCommands = {{
    {"fw_request", run_fw_request},
    {"log_stream", run_log_stream},
    {"float_show", run_float_show},
    {"float_menu", run_float_menu},
    {"self_update", run_self_update},
    {"open_url_native", run_open_url_native},
    {"float_open_main", run_float_open_main},
}};

// Built at compile time from kCommands, so the name list cannot drift from the table; the span
// returned by console_command_names points into this static array.
constexpr std::array<std::string_view, kCommands.size()> kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

// Turns the exception that escaped a body into text for the log and the answer: what() for a
// std::exception, a fixed text for anything else.
std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "未知异常";
  }
}

}  // namespace

std::span<const std::string_view> console_command_names() { return kNames; }

// A linear scan of the seven entries with byte-exact string_view comparison, so a difference in
// case, a space or a trailing NUL all miss.
bool dispatch_console_command(const CommandContext& context, CommandInvocation invocation) {
  const Command* found = nullptr;
  for (const auto& command : kCommands) {
    if (command.name == invocation.name) found = &command;
  }
  // An unknown name returns before the answer is moved out, so the invocation is dropped with its
  // answer never called.
  if (!found) return false;

  // The answer moves into the completion handler, which co_spawn calls once, when the body returns
  // or throws.
  auto answer = std::move(invocation.answer);
  // body(...) only creates the suspended coroutine; co_spawn drives it on the context's executor
  // and hands the handler the exception, if any, and the result.
  asio::co_spawn(
      context.executor, found->body(context, std::move(invocation.args)),
      [answer = std::move(answer), name = found->name](std::exception_ptr e,
                                                       CommandResult result) mutable {
        // On an exception, result carries no value from the body and is replaced by the error text
        // below.
        if (e) {
          const std::string text = exception_text(e);
          log::error(kTarget, fmt::format("命令执行失败: {}", text), {{"command", name}});
          result = std::unexpected(fmt::format("命令执行失败: {}", text));
        }
        // An invocation built without an answer callback still runs its command; its result is
        // then discarded.
        if (answer) answer(std::move(result));
      });
  // True only means that a body was started; its outcome arrives later through the answer.
  return true;
}

}  // namespace velkor::console
