// The program: checks where it lies, prepares its folders, starts the framework in the
// background and serves until it is asked to stop (SIGINT, SIGTERM), then ends the framework in
// order and returns the exit code.
#pragma once

namespace velkor::console {

// A refused location ends the process here: its text goes to the standard error stream and the
// exit code is 1. So does a folder in which another copy runs (its lock file, folder_lock.h, is
// held): the second copy names the folder and touches nothing. Otherwise returns the code the
// shell's exit was asked with (0 for a signal, 1 for a failed start-up), after the exit
// handling: shutdown signal, apps unloaded, sessions stopped, threads joined, log file flushed.
// With a resident app registered, the process ends right after the apps were unloaded and the
// log flushed, with code 0. The stop request (INFO "收到停止信号，正在停止（再次发送可立即退出）",
// signal) and the end (INFO "程序即将退出", code) are logged; a second SIGINT or SIGTERM during
// the exit handling logs INFO "再次收到停止信号，立即退出", flushes the log file and ends the
// process at once with 128 + the signal's number (130, 143).
int run_console();

}  // namespace velkor::console
