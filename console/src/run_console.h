// The program: checks where it lies, prepares its folders, starts the framework in the
// background and serves until it is asked to stop (SIGINT, SIGTERM), then ends the framework in
// order and returns the exit code.
#pragma once

namespace velkor::console {

// A refused location ends the process here: its text goes to the standard error stream and the
// exit code is 1. Otherwise returns the code the shell's exit was asked with (0 for a signal),
// after the exit handling: shutdown signal, apps unloaded, sessions stopped, threads joined,
// log file flushed. With a resident app registered, the process ends right after the apps were
// unloaded and the log flushed, with code 0.
int run_console();

}  // namespace velkor::console
