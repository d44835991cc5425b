// Calls between apps. Every such call ends in one JSON exchange with the target app's optional
// UI-action export, the same export that serves its settings panel:
//   request {"action": text, "data": any}  (compact, keys in byte order)
//   reply   {"ok": true, "data": any} or {"ok": <anything else>, "error": text}, at most 1 MiB
// A capability call sends the action "cap:<action>", a tool call "cap:t_<tool>".
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/registry.h"

namespace velkor::host {

inline constexpr std::size_t kUiReplyCapacity = 1048576;

// Calls the app's UI-action export on the calling thread with `request` and returns its reply
// bytes. Errors: "应用 <n> 不存在", "应用 <n> 未加载", "应用 <n> 未处理设置面板动作（缺少
// velkor_app_on_ui_action 导出）", "应用 <n> 面板动作处理崩溃 code=0x<hex>" (a fault in the
// export, or a negative return -r reported as r), "应用 <n> 面板响应过大（<r> 字节 > 1MB 上限）".
// A crash here leaves the app's state alone. The library stays mapped for the call even when
// the app is unloaded meanwhile.
std::expected<std::string, std::string> call_app_ui_action(const AppRegistry& registry,
                                                           std::string_view name,
                                                           std::string_view request);

struct ToolInfo {
  std::string name;
  std::string owner;
  std::string description;
  std::string parameters;  // JSON Schema text, empty when none was declared

  friend bool operator==(const ToolInfo&, const ToolInfo&) = default;
};

// The host's interface for calls between apps. The first two block while the target app works.
class CapabilityBus {
 public:
  virtual ~CapabilityBus() = default;
  // The compact JSON text of the reply's data ("null" when absent), or an error text:
  // "payload 非合法 JSON: …", those of call_app_ui_action, "应用 <n> 回包非 JSON: …", or
  // "<target>: <the reply's error, else 被调方处理失败>".
  virtual std::expected<std::string, std::string> invoke_app_action(std::string_view target,
                                                                    std::string_view action,
                                                                    std::string_view payload) = 0;
  // The tool owner's answer to "cap:t_<tool>". Not registered (kNotFound): "工具未注册: <tool>（不
  // 存在或提供方已卸载）"; refused when the caller owns the tool (kRefused):
  // "不允许自调用（应用不能 调用自己注册的工具 <tool>）"; failed (kFailed): the texts of
  // invoke_app_action.
  virtual core::Result<std::string> call_app_tool(std::string_view caller, std::string_view tool,
                                                  std::string_view arguments) = 0;
  // Every registered tool, by name in ascending byte order.
  virtual std::vector<ToolInfo> list_app_tools() = 0;
};

// The bus operations over the host's registries.
std::expected<std::string, std::string> invoke_app_action(const AppRegistry& registry,
                                                          std::string_view target,
                                                          std::string_view action,
                                                          std::string_view payload);
core::Result<std::string> call_app_tool(const AppRegistry& registry, const ToolsRegistry& tools,
                                        std::string_view caller, std::string_view tool,
                                        std::string_view arguments);
std::vector<ToolInfo> list_app_tools(const ToolsRegistry& tools);

}  // namespace velkor::host
