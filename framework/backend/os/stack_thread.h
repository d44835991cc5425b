// Running work on a thread with a stack of a chosen size, for work that needs more stack than
// a thread gets by default (8 MiB on most systems, less under some limits).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace velkor::os {

// Runs `work` on a new thread whose stack is `stack_bytes` long (rounded up to whole pages)
// and waits for it to end. An exception that `work` throws is caught on that thread and thrown
// again here, on the calling thread, once the thread has ended. The error is the system's text
// when the thread cannot be created; `work` has not run then.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          std::function<void()> work);

}  // namespace velkor::os
