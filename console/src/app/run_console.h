// The program: checks where it lies, prepares its folders, starts the framework in the
// background and serves until it is asked to stop (SIGINT, SIGTERM), then ends the framework in
// order and returns the exit code.
#pragma once

#include <span>
#include <string_view>

namespace velkor::console {

// `args` are the command-line arguments after the program's name: "--shell web|desktop|none"
// picks the shell (shell_choice.h); without it the web shell runs unless the desktop shell is
// built and a display is present. A command line that cannot be read returns 2, and a desktop
// shell this build lacks or that has no display returns 1, both before anything is touched. The
// desktop shell (desktop_shell.h) runs its windows and tray on the calling thread; its library
// is opened only then, and when it cannot be the reason goes to the standard error stream and
// the program goes on as a build without the desktop shell (asked for it: 1; by default: the web
// shell, with kDesktopShellFallbackWarning on the error stream and, once logging is set up, in
// the log). A desktop shell that cannot be built returns 101 with "VelkorBot 运行失败: {}", or
// with "窗口图标缺失" alone when the application has no window icon (desktop_failure_text).
// The web shell serves the console on 127.0.0.1 (web_shell.h) and prints its address on stdout;
// a port it cannot listen on returns 1 before start-up. Under the web shell a failed start-up keeps
// the process running so the console can show "fw-error"; without a shell (none) it ends the
// process with code 1.
//
// A refused location ends the process here: its text goes to the standard error stream and the
// exit code is 1. So does a folder in which another copy runs (its lock file, folder_lock.h, is
// held): the second copy names the folder and touches nothing. Otherwise returns the code the
// shell's exit was asked with (0 for a signal, 1 for a failed start-up), after the exit
// handling: shutdown signal, apps unloaded, sessions stopped, threads joined, log file flushed.
// With a resident app registered, the process ends right after the apps were unloaded, the app
// requests refused (those in flight waited for), the store closed and the log flushed, with code
// 0. The stop request (INFO "收到停止信号，正在停止（再次发送可立即退出）", signal) and the end
// (INFO "程序即将退出", code) are logged; a second SIGINT or SIGTERM, in any phase of the exit
// handling, logs INFO "再次收到停止信号，立即退出", refuses the app requests, closes the store and
// flushes the log file, each within a short bound, and ends the process with 128 + the signal's
// number (130, 143).
//
// Once the folder is held, a console address (data/console.url) left by a run that was killed
// is removed before any shell starts: only the copy that holds the folder serves its console.
//
// After an update was put in place (self_update.h), the exit handling ends in the restart: the
// folder lock is released and the process becomes the new executable with the same arguments
// (restart_after_update); it does not return then.
int run_console(std::span<const std::string_view> args);

}  // namespace velkor::console
