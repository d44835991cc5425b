/*
 * Runs the program end to end. It checks the location and prepares the folders, then builds a
 * Runtime, a HeadlessShell and an FwSlot. start_framework is posted to the runtime while the main
 * thread blocks in wait_for_exit. SIGINT or SIGTERM asks the shell to exit with 0. Afterwards, any
 * stored framework state is unloaded and its tasks stopped before the runtime stops and the logger
 * is cleared.
 */
#include "console/src/run_console.h"

#include <signal.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <memory>
#include <thread>

#include "console/src/framework_exit.h"
#include "console/src/location.h"
#include "console/src/runtime.h"
#include "console/src/shell.h"
#include "console/src/start_framework.h"
#include "core/log.h"

namespace velkor::console {

int run_console() {
  auto exe = running_executable();
  if (!exe) exit_with_location_error(exe.error());
  auto root = check_program_location(*exe, LocationEnv::from_process());
  if (!root) exit_with_location_error(root.error());
  if (auto prepared = prepare_program_folder(*root); !prepared) {
    exit_with_location_error(prepared.error());
  }
  record_app_root(*root);

  // Peers that go away must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // The runtime goes last: what the framework built refers to its io_context.
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
  Runtime runtime(threads, 4);
  auto shell = std::make_shared<HeadlessShell>();
  auto slot = std::make_shared<FwSlot>();

  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  signals.async_wait([shell](const boost::system::error_code& ec, int) {
    if (!ec) shell->exit(0);
  });

  StartupContext context{.shell = shell,
                         .slot = slot,
                         .root = app_root_dir(),
                         .executor = runtime.executor(),
                         .blocking = &runtime.blocking(),
                         .endpoints = qqapi::QqEndpoints::from_environment(),
                         .session_options = {},
                         .maintenance_period = kMaintenancePeriod};
  // The future lets the main thread, after exit is requested, wait until start_framework has
  // returned.
  auto started = boost::asio::post(
      runtime.executor(), boost::asio::use_future([context] { start_framework(context); }));

  const int code = shell->wait_for_exit();
  // Waiting here means the slot is read only after start-up has finished storing its state, or has
  // failed to.
  started.wait();  // start-up does bounded local work only
  signals.cancel();

  auto state = slot->get();
  if (state) {
    // A true result closes the log and ends the process at once with code 0. This skips
    // stop_framework_tasks, runtime.stop() and every destructor.
    if (unload_framework(*state)) {
      state->log_guard.close();
      std::_Exit(0);
    }
    stop_framework_tasks(*state, runtime.executor());
  }
  // The runtime stops before the log guard closes and the logger is cleared.
  runtime.stop();
  if (state) state->log_guard.close();
  log::set_logger(nullptr);
  return code;
}

}  // namespace velkor::console
