// The native commands of the console pages (besides log_stream, log_stream.h): the gateway to
// the in-process API, the link opener, the float window's three commands and the updater.
//
// Each command has a record of its arguments, read from the page's JSON argument object by its
// read_*_args function before the command's own code runs: a member that is missing (when
// required) or of the wrong JSON type fails the call with the argument error ("命令 {command}
// 缺少参数 {name}" or "命令 {command} 的参数 {name} 类型不符，应为{type}"); members the record
// does not have are ignored. A command ends with a result value (JSON) or the error text the
// page shows. None keeps state between calls; any number may run at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "console/src/shell/command_invocation.h"
#include "console/src/shell/open_url.h"
#include "console/src/shell/shell.h"
#include "console/src/state/framework_state.h"
#include "console/src/update/self_update.h"

namespace velkor::console {

inline constexpr std::string_view kFrameworkStarting = "框架启动中，请稍候";

// Remembers the float window across starts: "1" shown, "0" hidden.
inline constexpr std::string_view kFloatVisibleSetting = "ui.float_visible";

struct FwRequestArgs {
  std::string method;  // "GET" or "POST"; the router refuses others
  std::string path;    // the route path, optionally followed by "?" and a query
  std::optional<std::string> body = std::nullopt;  // JSON text; null or absent: no body
};
struct FloatShowArgs {
  bool show = false;
};

std::expected<FwRequestArgs, std::string> read_fw_request_args(const nlohmann::json& args);
std::expected<OpenUrlArgs, std::string> read_open_url_args(const nlohmann::json& args);
std::expected<FloatShowArgs, std::string> read_float_show_args(const nlohmann::json& args);
std::expected<SelfUpdateArgs, std::string> read_self_update_args(const nlohmann::json& args);

// Before start-up has published the state in `fw`: kFrameworkStarting. Then the admin router's
// answer: its reply text as a JSON string (the page parses it a second time), or its error text
// unchanged. No time limit, no queue, no lock.
boost::asio::awaitable<CommandResult> fw_request(std::shared_ptr<FwSlot> fw, FwRequestArgs args);

// Once the state is published, stores ui.float_visible ("1" or "0"; a storage failure is
// ignored); before, stores nothing. Then shows (without focus) or hides the window "float" when
// it exists. Null; never fails.
CommandResult float_show(const FwSlot& fw, Shell& shell, const FloatShowArgs& args);

// Un-minimizes, shows and focuses the window "main" when it exists. Null; never fails.
CommandResult float_open_main(Shell& shell);

// Pops the float window's menu up at the pointer: "显示主界面" (f_show), "隐藏悬浮窗"
// (f_hide), a separator, "退出 Velkor" (f_quit). Clicks reach the shell's menu handler.
// "悬浮窗不存在" without the window "float"; the shell's error text when the pop-up fails.
CommandResult float_menu(Shell& shell);

// self_update where no updater is given (self_update.h has the updater): every call that
// passes the argument check fails with kSelfUpdateNotAvailable and nothing is downloaded or
// written.
inline constexpr std::string_view kSelfUpdateNotAvailable = "在线更新暂未开放";
CommandResult self_update(const SelfUpdateArgs& args);

}  // namespace velkor::console
