// Building the shell's context (the embedded pages and what serves them) on a thread of its
// own with a large stack, as the program does before it runs the shell.
#pragma once

#include <cstddef>
#include <functional>

namespace velkor::console {

inline constexpr std::size_t kContextStackBytes = std::size_t{8} << 20;

// Runs `build` on a new thread with a stack of kContextStackBytes and waits for it. Does not
// return on failure: when the thread cannot be created, "unable to create thread with 8MiB
// stack" goes to the standard error stream; when `build` throws, "界面上下文创建失败: {}" with
// the exception's text; either way the process ends with exit code 101.
void run_on_context_thread(std::function<void()> build);

}  // namespace velkor::console
