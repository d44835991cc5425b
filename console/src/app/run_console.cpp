#include "console/src/app/run_console.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "console/src/app/context_thread.h"
#include "console/src/app/folder_lock.h"
#include "console/src/app/folders.h"
#include "console/src/app/framework_exit.h"
#include "console/src/app/location.h"
#include "console/src/app/open_file_limit.h"
#include "console/src/app/private_files.h"
#include "console/src/app/runtime.h"
#include "console/src/app/shell_choice.h"
#include "console/src/app/start_framework.h"
#include "console/src/app/startup.h"
#include "console/src/app/stop_signals.h"
#include "console/src/commands/command_dispatch.h"
#include "console/src/commands/tray.h"
#include "console/src/shell/shell.h"
#include "console/src/shell/shell_context.h"
#include "console/src/shell/web/web_listeners.h"
#include "console/src/shell/web/web_shell.h"
#include "console/src/state/log_handles.h"
#include "console/src/update/self_update.h"
#ifdef VELKOR_DESKTOP_SHELL
#include "console/src/shell/desktop/desktop_shell.h"
#endif
#include "core/console_output.h"
#include "core/error.h"
#include "core/log.h"
#include "host_calls/ffi_runtime.h"
#include "os/data_protection.h"
#include "store/settings.h"
#include "store/store.h"

namespace velkor::console {
namespace {

constexpr std::string_view kTarget = "velkor_console_lib";

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "?";
  }
}

// The console address is good only while this run serves it: the file goes when the program
// exits (`file` empty: there is none).
void forget_console_address(const std::filesystem::path& file) {
  std::error_code ignored;
  if (!file.empty()) std::filesystem::remove(file, ignored);
}

// How long a second stop signal waits for the app requests in flight, and then for the
// database's locks: the process ends within about both.
constexpr std::chrono::milliseconds kSecondSignalWait{800};

// How long what the program prints on standard output before its log is set up (the console
// address, the answer to --help or --version) waits for it to take the text: a reader that takes
// nothing holds up neither the start nor the stop.
constexpr std::chrono::seconds kPrintPatience{1};

// What the stop signals act on, watched from the start of the program and filled in as its
// set-up makes the parts. The first SIGINT or SIGTERM asks the shell to exit, once there is one
// (a stop that comes before asks it as soon as it exists). Any later one, in whatever phase the
// set-up or the exit handling is (it may wait a long time for the app loading task, an app's
// shutdown or the store), ends the process at once with 128 + the signal's number: first the app
// requests are refused (those in flight waited for, kSecondSignalWait at most), the store closed
// (waiting for its locks as long at most), the log file flushed (standard output not waited for)
// and the console address removed, as far as they exist.
// The shell and the framework's state are held weakly: the signal thread outlives the runtime,
// and they must go before it does. Any thread.
class StopHandling {
 public:
  // Called on the signal thread only.
  void on_signal(int signal) {
    if (!signalled_) {
      signalled_ = true;
      log::info(kTarget, "收到停止信号，正在停止（再次发送可立即退出）",
                {{"signal", signal_name(signal)}});
      std::shared_ptr<Shell> shell;
      {
        std::lock_guard lock(mutex_);
        asked_ = true;
        shell = shell_.lock();
      }
      if (shell) shell->exit(0);
      return;
    }
    const int code = 128 + signal;
    {
      // Whichever of this line and the exit's own comes last says the code the process ends with.
      std::lock_guard lock(exit_line_mutex_);
      at_once_ = code;
      log::info(kTarget, "再次收到停止信号，立即退出",
                {{"signal", signal_name(signal)}, {"code", code}});
    }
    std::weak_ptr<FwSlot> slot;
    std::shared_ptr<host_calls::FfiRuntime> app_requests;
    std::filesystem::path console_address;
    {
      std::lock_guard lock(mutex_);
      slot = slot_;
      app_requests = app_requests_;
      console_address = console_address_;
    }
    forget_console_address(console_address);
    if (app_requests) {
      (void)app_requests->close(std::chrono::steady_clock::now() + kSecondSignalWait);
    }
    const auto published = slot.lock();
    if (auto state = published ? published->get() : nullptr) {
      close_framework_store_within(*state, kSecondSignalWait);
      state->log_guard->close_at_once();
    }
    std::_Exit(code);
  }

  // The parts an exit at once closes.
  void set_exit_parts(std::weak_ptr<FwSlot> slot,
                      std::shared_ptr<host_calls::FfiRuntime> app_requests,
                      std::filesystem::path console_address) {
    std::lock_guard lock(mutex_);
    slot_ = std::move(slot);
    app_requests_ = std::move(app_requests);
    console_address_ = std::move(console_address);
  }
  // The shell exists: a stop asked for before asks it to exit now.
  void set_shell(const std::shared_ptr<Shell>& shell) {
    bool asked = false;
    {
      std::lock_guard lock(mutex_);
      shell_ = shell;
      asked = asked_;
    }
    if (asked) shell->exit(0);
  }
  bool stop_asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  // The code the process ends with: `code`, or 128 + the signal's number once a second signal
  // came.
  int exit_code(int code) const {
    const int at_once = at_once_.load();
    return at_once != 0 ? at_once : code;
  }
  bool ends_at_once() const { return at_once_.load() != 0; }
  // Logs "程序即将退出" with the code the process ends with, as far as this thread decides it
  // (a second signal after the line ends it with its own code, and says so after it).
  void say_exit(int code) {
    std::lock_guard lock(exit_line_mutex_);
    log::info(kTarget, "程序即将退出", {{"code", exit_code(code)}});
  }

 private:
  bool signalled_ = false;  // a first signal came (the signal thread's own)
  std::atomic<int> at_once_{0};
  std::mutex exit_line_mutex_;
  mutable std::mutex mutex_;
  bool asked_ = false;
  std::weak_ptr<Shell> shell_;
  std::weak_ptr<FwSlot> slot_;
  std::shared_ptr<host_calls::FfiRuntime> app_requests_;
  std::filesystem::path console_address_;
};

std::optional<std::string> environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// The commands of a shell, which reach the shell that carries them only once it exists: until
// then nothing could have invoked them.
class LateCommands {
 public:
  LateCommands(Runtime& runtime, std::shared_ptr<FwSlot> slot,
               std::shared_ptr<SelfUpdater> updater) {
    context_.slot = std::move(slot);
    context_.executor = runtime.executor();
    context_.blocking = &runtime.blocking();
    context_.updater = std::move(updater);
  }
  // Held weakly: the shell holds these commands, so a strong hold would keep both alive forever.
  void set_shell(const std::shared_ptr<Shell>& shell) {
    std::lock_guard lock(mutex_);
    shell_ = shell;
  }
  static CommandDispatcher dispatcher(std::shared_ptr<LateCommands> self) {
    return [self](CommandInvocation invocation) {
      CommandContext context;
      {
        std::lock_guard lock(self->mutex_);
        context = self->context_;
        context.shell = self->shell_.lock();
      }
      if (!context.shell) return false;
      return dispatch_console_command(context, std::move(invocation));
    };
  }

 private:
  std::mutex mutex_;
  CommandContext context_;
  std::weak_ptr<Shell> shell_;
};

// The web shell on the runtime: listening, console.url written, the address on stdout. The
// error is the text for the standard error stream.
std::expected<std::shared_ptr<WebShell>, std::string> start_web_shell(
    Runtime& runtime, const std::filesystem::path& root, std::shared_ptr<FwSlot> slot,
    std::shared_ptr<SelfUpdater> updater, std::vector<int> offered_listeners) {
  auto context = build_shell_context();
  if (!context) return std::unexpected("界面上下文创建失败: " + context.error());
  auto port = console_web_port(Folders::under(root), environment(kWebPortVariable));
  if (!port) return std::unexpected(port.error());
  auto commands = std::make_shared<LateCommands>(runtime, std::move(slot), std::move(updater));
  const auto names = console_command_names();
  auto shell = WebShell::start(runtime.io(), std::move(*context),
                               WebShellOptions{.port = *port,
                                               .data_dir = Folders::under(root).data,
                                               .dispatch = LateCommands::dispatcher(commands),
                                               .commands = {names.begin(), names.end()},
                                               .limits = {},
                                               .offered_listeners = std::move(offered_listeners)});
  if (!shell) return std::unexpected(shell.error());
  commands->set_shell(*shell);
  (void)log::write_standard_output("VelkorBot 控制台: " + (*shell)->console_url() + "\n",
                                   kPrintPatience);
  return shell;
}

// Logs at WARN, once start-up published the state (logging is set up by then), each descriptor
// the restart handed over that no console serves and that was closed.
boost::asio::awaitable<void> warn_closed_listeners(std::shared_ptr<FwSlot> slot,
                                                   std::vector<ClosedListener> closed) {
  while (!slot->get()) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(200));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  for (const ClosedListener& listener : closed) {
    log::warn(kTarget, "重启前交来的套接字未被控制台沿用，已关闭",
              {{"fd", listener.fd}, {"address", listener.address}});
  }
}

#ifdef VELKOR_DESKTOP_SHELL
// Logs WARN `text` (with the field error when `error` is not empty) once start-up published the
// state (logging is set up by then).
boost::asio::awaitable<void> warn_once_logging(std::shared_ptr<FwSlot> slot, std::string text,
                                               std::string error) {
  while (!slot->get()) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(200));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  if (error.empty()) {
    log::warn(kTarget, text);
  } else {
    log::warn(kTarget, text, {{"error", error}});
  }
}

// The desktop shell, on the calling (main) thread: the windows "main" and "float", the tray
// with its handlers, the close behaviour of "main", the pages' commands; then the tray status
// task on the runtime. The shell context is built on a thread with a large stack first.
core::Result<std::shared_ptr<DesktopShell>> setup_windows_and_tray(
    const DesktopShellLibrary& library, Runtime& runtime, const std::filesystem::path& root,
    std::shared_ptr<FwSlot> slot, std::shared_ptr<SelfUpdater> updater) {
  std::optional<std::expected<ShellContext, std::string>> context;
  run_on_context_thread([&] { context = build_shell_context(); });
  if (!*context) {
    return std::unexpected(core::Error::failed("界面上下文创建失败: " + context->error()));
  }
  auto commands = std::make_shared<LateCommands>(runtime, slot, std::move(updater));
  // The handlers reach the shell through this cell, filled once it is built (they run on the
  // main thread only after that).
  auto built = std::make_shared<std::weak_ptr<DesktopShell>>();
  const auto folders = Folders::under(root);
  DesktopShellOptions options{
      .webview_data = folders.webview,
      .icon_folder = folders.cache,
      .dispatch = LateCommands::dispatcher(commands),
      .on_tray_menu =
          [built, slot](std::string_view id) {
            if (auto shell = built->lock()) on_tray_menu_event(*shell, *slot, id);
          },
      .on_menu =
          [built, slot](std::string_view id) {
            if (auto shell = built->lock()) on_float_menu_event(*shell, *slot, id);
          },
  };
  auto shell = library.create(std::move(**context), std::move(options));
  if (!shell) return shell;
  *built = *shell;
  commands->set_shell(*shell);
  boost::asio::co_spawn(runtime.executor(), run_tray_status(*shell, slot, TrayStatusTimes{}),
                        boost::asio::detached);
  if (!(*shell)->tray_host_present()) {
    boost::asio::co_spawn(runtime.executor(),
                          warn_once_logging(slot, std::string(kNoTrayHostWarning), ""),
                          boost::asio::detached);
  }
  return shell;
}
#endif

}  // namespace

int run_console(std::span<const std::string_view> args) {
  // Standard output is written through the program's own descriptor (the log's, the console
  // address), never waiting on it unbounded; stdio keeps no buffer of it either, so that the
  // exit has none to write out to a reader that takes nothing.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  (void)log::standard_output();
  // Taken from here on, and acted on from the start (a thread of their own, started once the
  // environment is no longer changed): a stop during the set-up ends the program as well.
  // Watched until after the runtime has gone.
  StopSignals signals;
  auto stop = std::make_shared<StopHandling>();
  if (const auto answer = help_or_version(args)) {
    (void)log::write_standard_output(*answer, kPrintPatience);
    return 0;
  }
  // Before any thread starts: the console's listening sockets, when an update's restart made
  // this process, leave the environment and reach no child.
  std::vector<int> offered_listeners = take_offered_listeners();
  signals.watch([stop](int signal) { stop->on_signal(signal); });
  auto shell_kind = choose_shell(args, kDesktopShellBuilt, display_present());
#ifdef VELKOR_DESKTOP_SHELL
  // The desktop shell's library (and the toolkit it links) is opened only when a desktop window
  // is asked for. When it cannot be, the program goes on as a build without the desktop shell.
  std::optional<DesktopShellLibrary> desktop_library;
  std::string desktop_library_error;
  if (shell_kind && *shell_kind == ShellKind::kDesktop) {
    auto opened = DesktopShellLibrary::open();
    if (opened) {
      desktop_library.emplace(std::move(*opened));
    } else {
      desktop_library_error = std::move(opened.error());
      std::cerr << desktop_library_error << std::endl;
      shell_kind = choose_shell(args, false, display_present());
      if (shell_kind) std::cerr << kDesktopShellFallbackWarning << std::endl;
    }
  }
#endif
  if (!shell_kind) {
    std::cerr << shell_kind.error().text << std::flush;
    return shell_kind.error().exit_code;
  }
  auto exe = running_executable();
  if (!exe) exit_with_location_error(exe.error());
  auto root = check_program_location(*exe, LocationEnv::from_process());
  if (!root) exit_with_location_error(root.error());
  if (auto private_folder = check_program_folder_writers(*root); !private_folder) {
    exit_with_location_error(private_folder.error());
  }
  // Before anything else in the folder is touched: a second copy leaves it alone.
  auto folder_lock = lock_program_folder(*root);
  if (!folder_lock) {
    if (folder_lock.error().is(core::ErrorKind::kBusy)) {
      exit_as_second_copy(folder_lock.error().text());
    }
    exit_with_location_error(folder_lock.error().text());
  }
  std::optional<FolderLock> held_lock(std::move(*folder_lock));
  // Before anything opens, creates or lists a file in the folders (the web port's setting, the
  // store, the log): what an older version left open to others is closed, then what another
  // account planted meanwhile goes, a link where a folder is made (cache/webview) included.
  // What cannot be set aside ends the start: nothing may use it.
  const auto key_folder = os::user_protection_folder();
  auto cleaned = clean_program_folders(Folders::under(*root),
                                       key_folder ? std::optional(*key_folder) : std::nullopt);
  if (!cleaned.failed.empty()) exit_with_location_error(cleaning_failure_text(cleaned.failed[0]));
  cleaned.set_aside.insert(cleaned.set_aside.begin(), held_lock->set_aside().begin(),
                           held_lock->set_aside().end());
  auto prepared = prepare_program_folder(*root);
  if (!prepared) exit_with_location_error(prepared.error());
  if (*prepared) cleaned.set_aside.push_back(std::move(**prepared));
  // Only the copy that holds the folder serves its console, so an address still there was left
  // by a run that could not remove it (killed, or cut off with the machine): it leads nowhere,
  // or to whatever took its port since. This run writes its own once it listens.
  forget_console_address(Folders::under(*root).data / kConsoleUrlFile);
  record_app_root(*root);

  // Peers that go away must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  raise_open_file_limit();

  // The runtime goes last but for the signals: what the framework built refers to its
  // io_context.
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
  Runtime runtime(threads, 4);
  auto slot = std::make_shared<FwSlot>();
  auto updater = std::make_shared<SelfUpdater>(*root);
  const std::filesystem::path console_address = *shell_kind == ShellKind::kWeb
                                                    ? Folders::under(*root).data / kConsoleUrlFile
                                                    : std::filesystem::path();
  stop->set_exit_parts(slot, runtime.app_requests(), console_address);
  std::shared_ptr<Shell> shell;
  std::shared_ptr<WebShell> web_shell;
  std::function<int()> wait_for_exit;
  if (*shell_kind == ShellKind::kWeb) {
    std::optional<std::expected<std::shared_ptr<WebShell>, std::string>> started;
    run_on_context_thread(
        [&] { started = start_web_shell(runtime, *root, slot, updater, offered_listeners); });
    auto& web = *started;
    if (!web) {
      std::cerr << web.error() << std::endl;
      return 1;
    }
    shell = *web;
    web_shell = *web;
    wait_for_exit = [web = *web] { return web->wait_for_exit(); };
#ifdef VELKOR_DESKTOP_SHELL
    if (!desktop_library_error.empty()) {
      boost::asio::co_spawn(
          runtime.executor(),
          warn_once_logging(slot, std::string(kDesktopShellFallbackWarning), desktop_library_error),
          boost::asio::detached);
    }
  } else if (*shell_kind == ShellKind::kDesktop) {
    auto desktop = setup_windows_and_tray(*desktop_library, runtime, *root, slot, updater);
    if (!desktop) {
      std::cerr << desktop_failure_text(desktop.error()) << std::endl;
      return 101;
    }
    shell = *desktop;
    wait_for_exit = [desktop = *desktop] { return desktop->run(); };
#endif
  } else {
    auto headless = std::make_shared<HeadlessShell>();
    shell = headless;
    wait_for_exit = [headless] { return headless->wait_for_exit(); };
  }

  // What the restart handed over and the console did not adopt (all of it without the web
  // console) is closed: nobody would serve it.
  if (auto closed = close_unadopted_listeners(
          offered_listeners, web_shell ? web_shell->listening_descriptors() : std::vector<int>{});
      !closed.empty()) {
    boost::asio::co_spawn(runtime.executor(), warn_closed_listeners(slot, std::move(closed)),
                          boost::asio::detached);
  }

  // A stop that came while the shell was being set up (its windows may already show) asks it to
  // exit now; the framework is then not started.
  stop->set_shell(shell);

  StartupContext context{.shell = shell,
                         .slot = slot,
                         .root = app_root_dir(),
                         .executor = runtime.executor(),
                         .event_executor = runtime.event_executor(),
                         .blocking = &runtime.blocking(),
                         .app_requests = runtime.app_requests(),
                         .side_tasks = runtime.side_tasks(),
                         .endpoints = qqapi::QqEndpoints::from_environment(),
                         .session_options = {},
                         .maintenance_period = kMaintenancePeriod,
                         .cleaned = std::move(cleaned)};
  auto started = boost::asio::post(runtime.executor(), boost::asio::use_future([context, stop] {
                                     if (!stop->stop_asked()) start_framework(context);
                                   }));

  const int code = wait_for_exit();
  // An update still downloading ends now: the runtime's exit waits for its blocking calls.
  updater->abandon();
  forget_console_address(console_address);
  started.wait();  // start-up does bounded local work only

  // An applied update restarts the process as the new executable once the exit handling is
  // done; the folder lock goes just before. The console's listening sockets stay open through
  // it, for the new process to serve on: no other account can take the port meanwhile.
  const std::vector<std::string> restart_args(args.begin(), args.end());
  const auto restart_if_updated = [&] {
    // Not after a second stop signal: that ends the process.
    if (!updater->restart_pending() || stop->ends_at_once()) return;
    held_lock.reset();
    KeptThroughRestart kept;
    if (web_shell) {
      kept.descriptors = web_shell->listening_descriptors();
      kept.environment_entry = offered_listeners_entry(kept.descriptors);
    }
    restart_after_update(*root, restart_args, kept);
    std::_Exit(1);
  };

  // The exit, in this order: the shutdown signal (pipeline loop, storage maintenance, event
  // router), the app loading task, the apps (their event threads end with them); the gateway
  // sessions, the dispatch thread and the pipeline's side tasks; the runtime's executors
  // (Runtime::stop: side-task pools, app requests' runtime, shared and event threads); the store
  // (whatever still holds it: the contexts handed to apps are kept for good); the log writer.
  // An exit at once (an app stays loaded, and may go on calling from its own threads) refuses
  // the app requests first, waits for those in flight, then closes the store and the log
  // writer all the same.
  auto state = slot->get();
  if (state) {
    if (unload_framework(*state)) {
      stop->say_exit(code);
      runtime.app_requests()->shutdown();
      close_framework_store(*state);
      state->log_guard->close();
      restart_if_updated();
      std::_Exit(stop->exit_code(code));
    }
    stop_framework_tasks(*state, runtime.executor());
  }
  stop->say_exit(code);
  runtime.stop();
  if (state) {
    close_framework_store(*state);
    state->log_guard->close();
  }
  log::set_logger(nullptr);
  restart_if_updated();
  return stop->exit_code(code);
}

}  // namespace velkor::console
