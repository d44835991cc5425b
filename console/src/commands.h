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

#include "console/src/framework_state.h"
#include "console/src/shell.h"

namespace velkor::console {

using CommandResult = std::expected<nlohmann::json, std::string>;

inline constexpr std::string_view kFrameworkStarting = "框架启动中，请稍候";

// Remembers the float window across starts: "1" shown, "0" hidden.
inline constexpr std::string_view kFloatVisibleSetting = "ui.float_visible";

struct FwRequestArgs {
  std::string method;  // "GET" or "POST"; the router refuses others
  std::string path;    // the route path, optionally followed by "?" and a query
  std::optional<std::string> body = std::nullopt;  // JSON text; null or absent: no body
};
struct OpenUrlArgs {
  std::string url;
};
struct FloatShowArgs {
  bool show = false;
};
struct SelfUpdateArgs {
  std::string url;
  std::optional<std::string> sha256 = std::nullopt;  // null or absent: none
};

std::expected<FwRequestArgs, std::string> read_fw_request_args(const nlohmann::json& args);
std::expected<OpenUrlArgs, std::string> read_open_url_args(const nlohmann::json& args);
std::expected<FloatShowArgs, std::string> read_float_show_args(const nlohmann::json& args);
std::expected<SelfUpdateArgs, std::string> read_self_update_args(const nlohmann::json& args);

// Before start-up has published the state in `fw`: kFrameworkStarting. Then the admin router's
// answer: its reply text as a JSON string (the page parses it a second time), or its error text
// unchanged. No time limit, no queue, no lock.
boost::asio::awaitable<CommandResult> fw_request(std::shared_ptr<FwSlot> fw, FwRequestArgs args);

// The checks of a link, in this order: it begins, byte for byte, with "https://", "http://" or
// "mailto:" (else "仅支持 http(s)/mailto 链接"); it is at most 2048 bytes long and holds no
// control character (U+0000-U+001F, U+007F-U+009F), no Unicode white space, no double or
// single quote and nothing that is not well-formed UTF-8 (else "链接含非法字符").
std::expected<void, std::string> check_native_url(std::string_view url);

// Checks the link (check_native_url), then starts xdg-open with the link as its one argument,
// without a shell, and does not wait for it (os/process_spawn.h). Null, or the check's text,
// or "启动系统浏览器失败: {}" with the system's error text.
CommandResult open_url_native(const OpenUrlArgs& args);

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
