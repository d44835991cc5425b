// The dispatcher of the pages' native commands: it matches an invocation's name against the
// seven commands and starts that command's body as a task that answers the invocation.
//
//   CommandContext context{.shell = shell, .slot = slot, .executor = runtime.executor()};
//   std::function<bool(CommandInvocation)> dispatch =
//       std::bind_front(dispatch_console_command, context);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string_view>

#include "console/src/shell/command_invocation.h"
#include "console/src/shell/shell.h"
#include "console/src/state/framework_state.h"

namespace velkor::core {
class BlockingPool;
}  // namespace velkor::core

namespace velkor::console {

// What the commands reach: the shell (events, windows), the framework's slot and the runtime
// their tasks run on. The shell and the slot live as long as the process.
struct CommandContext {
  std::shared_ptr<Shell> shell;
  std::shared_ptr<FwSlot> slot;
  boost::asio::any_io_executor executor;
  // The updater runs on this pool. Without both, self_update answers kSelfUpdateNotAvailable.
  core::BlockingPool* blocking = nullptr;
  std::shared_ptr<class SelfUpdater> updater = nullptr;
};

// How long after an update was put in place the shell is asked to exit (and the process then
// restarts as the new executable).
inline constexpr std::chrono::milliseconds kUpdateExitDelay{1200};

// The names, compared byte for byte: "fw_request", "log_stream", "float_show", "float_menu",
// "self_update", "open_url_native", "float_open_main".
std::span<const std::string_view> console_command_names();

// True when the name is one of the seven: the body then runs as a task on the context's
// executor, reads its arguments (commands.h) and calls the invocation's answer exactly once,
// when it completes. A body that throws answers "命令执行失败: {}" with the exception's text and
// logs it as ERROR. False for any other name: the invocation is dropped, never answered.
bool dispatch_console_command(const CommandContext& context, CommandInvocation invocation);

}  // namespace velkor::console
