/*
 * Gives each new framework state its own empty log guard, live-log stop slot and tasks; start-up
 * sets the rest.
 */
#include "console/src/state/framework_state.h"

#include "console/src/state/framework_tasks.h"
#include "console/src/state/log_handles.h"

namespace velkor::console {

FrameworkState::FrameworkState()
    : log_guard(std::make_shared<LogGuard>()),
      log_stream_cancel(std::make_shared<LogStreamCancel>()),
      tasks(std::make_shared<FrameworkTasks>()) {}

}  // namespace velkor::console
