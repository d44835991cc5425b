#include "console/src/shell/shell.h"

#include "core/log.h"

namespace velkor::console {
namespace {

constexpr std::string_view kTarget = "velkor_console_lib";

}  // namespace

void ExitCode::set(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!code_) code_ = code;
  }
  set_.notify_all();
}

int ExitCode::wait() {
  std::unique_lock lock(mutex_);
  set_.wait(lock, [&] { return code_.has_value(); });
  return *code_;
}

void HeadlessShell::emit(std::string_view event, const nlohmann::json& payload) {
  log::info(kTarget, "界面事件",
            {{"event", event},
             {"payload", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
  // Without a window nobody can see the error and nothing can recover: end the process, so a
  // service manager sees the failure.
  if (event == kFwErrorEvent) exit(1);
}

std::expected<void, std::string> HeadlessShell::open_url(std::string_view url) {
  log::info(kTarget, "无界面运行，链接未打开", {{"url", url}});
  return {};
}

void HeadlessShell::exit(int code) { exit_code_.set(code); }

int HeadlessShell::wait_for_exit() { return exit_code_.wait(); }

}  // namespace velkor::console
