// Ending a published framework when the shell's event loop ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>

#include "console/src/state/framework_state.h"

namespace velkor::console {

// How long the exit waits for the app loading task, or another change to the loaded apps, to
// finish what it is doing.
inline constexpr std::chrono::seconds kLoaderExitWait{60};

// Fires the shutdown signal (ending the pipeline loop, the storage maintenance and the host's
// event router), waits for the app loading task and for any other load or unload under way (at
// most `wait` for both), then refuses every later load (AppHost::stop_loading) and unloads every
// registered app in registry order, ignoring errors (each app's shutdown export runs), within
// the same `wait`. Returns true when the process must end at once: a resident app is registered
// (its library stays mapped), or a load or unload still under way after `wait` (an app's init or
// shutdown that does not return) kept the apps from being unloaded.
bool unload_framework(const FrameworkState& state,
                      std::chrono::steady_clock::duration wait = kLoaderExitWait);

// Stops every gateway session (each waits up to its stop limit, all at once) on `executor`,
// which must still run; then joins the dispatch thread, stops the pipeline's side tasks (those
// not yet started are dropped, running ones waited for) and ends the cloud platform client's
// calls (PlatformClient::finish: running ones end within about a second and are waited for).
void stop_framework_tasks(const FrameworkState& state,
                          const boost::asio::any_io_executor& executor);

// Closes the framework's store (store::Store::close): its journal inserted and removed, its log
// copied into the database file, its connections closed, whatever still holds it (the request
// contexts apps keep get a "closed" error from here on). Safe from any thread and more than once.
void close_framework_store(const FrameworkState& state);
// As close_framework_store, waiting `wait` at most for the database's locks, and as long for a
// close already under way on another thread (store::Store::close_within); gives up then.
void close_framework_store_within(const FrameworkState& state,
                                  std::chrono::steady_clock::duration wait);

}  // namespace velkor::console
