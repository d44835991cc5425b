/*
 * Carries calls between apps as one JSON exchange with the target app's UI-action export.
 * call_app_ui_action finds the app, holds its library for the call, and runs the export through a
 * guarded call into a fixed 1 MiB buffer, turning faults, negative returns and oversized lengths
 * into error text. invoke_app_action wraps the action and payload into a request and parses the
 * reply under the same depth bound as the payload. call_app_tool resolves the tool's owner,
 * refuses self-calls and forwards the action "t_<tool>".
 */
#include "host/capability_bus.h"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/json/json_write.h"
#include "host/app_entry.h"
#include "host/apps.h"
#include "host/exports.h"

namespace velkor::host {
namespace {

using nlohmann::json;

// Deeper JSON than this is refused: the values are written out again recursively, and a
// hostile nesting must not exhaust the stack of the thread doing it.
constexpr int kMaxJsonDepth = 128;

// Thrown from the parse callback to abort at once; it is not a json::exception, so it needs its
// own catch and message.
struct TooDeep {};

std::expected<json, std::string> parse_bounded(std::string_view text) {
  try {
    // The callback sees every parse event with the nesting depth at that event; an object or array
    // opening at kMaxJsonDepth or deeper throws before its contents are built, and returning true
    // keeps every value.
    return json::parse(text, [](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start ||
           event == json::parse_event_t::array_start) &&
          depth >= kMaxJsonDepth) {
        throw TooDeep{};
      }
      return true;
    });
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (const TooDeep&) {
    return std::unexpected(fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  }
}

}  // namespace

std::expected<std::string, std::string> call_app_ui_action(const AppRegistry& registry,
                                                           std::string_view name,
                                                           std::string_view request) {
  auto entry = registry.find(name);
  if (!entry) return std::unexpected(fmt::format("应用 {} 不存在", name));
  std::shared_ptr<LoadedLibrary> library = entry->library_ref();
  if (!library) return std::unexpected(fmt::format("应用 {} 未加载", name));
  const VelkorOnUiActionFn export_fn = library->on_ui_action();
  if (export_fn == nullptr) {
    return std::unexpected(
        fmt::format("应用 {} 未处理设置面板动作（缺少 velkor_app_on_ui_action 导出）", name));
  }
  std::vector<std::uint8_t> out(kUiReplyCapacity, 0);
  auto rc = call_app_on_ui_action_guarded(export_fn,
                                          reinterpret_cast<const std::uint8_t*>(request.data()),
                                          request.size(), out.data(), out.size());
  if (!rc)
    return std::unexpected(fmt::format("应用 {} 面板动作处理崩溃 code=0x{:x}", name, rc.error()));
  if (*rc < 0) {
    // Widened before negating so that the most negative return cannot overflow; a return of -5
    // reports code=0x5.
    const auto code = static_cast<std::uint32_t>(-static_cast<std::int64_t>(*rc));
    return std::unexpected(fmt::format("应用 {} 面板动作处理崩溃 code=0x{:x}", name, code));
  }
  const auto length = static_cast<std::size_t>(*rc);
  // The return is the length the export claims, and it can exceed the buffer; 1048577 is refused
  // instead of being read past the end of out.
  if (length > kUiReplyCapacity) {
    return std::unexpected(fmt::format("应用 {} 面板响应过大（{} 字节 > 1MB 上限）", name, length));
  }
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::expected<std::string, std::string> invoke_app_action(const AppRegistry& registry,
                                                          std::string_view target,
                                                          std::string_view action,
                                                          std::string_view payload) {
  json data;  // null
  if (!payload.empty()) {
    auto parsed = parse_bounded(payload);
    if (!parsed) return std::unexpected(fmt::format("payload 非合法 JSON: {}", parsed.error()));
    data = std::move(*parsed);
  }
  json request = json::object();
  request["action"] = fmt::format("cap:{}", action);
  request["data"] = std::move(data);
  auto reply_bytes = call_app_ui_action(registry, target, core::json_text(request));
  if (!reply_bytes) return std::unexpected(std::move(reply_bytes.error()));
  auto reply = parse_bounded(*reply_bytes);
  if (!reply) return std::unexpected(fmt::format("应用 {} 回包非 JSON: {}", target, reply.error()));
  // Only the boolean true counts: "ok":"true", a missing ok or a non-object reply such as [true]
  // all take the error path below.
  const json* ok = reply->is_object() && reply->contains("ok") ? &(*reply)["ok"] : nullptr;
  if (ok != nullptr && ok->is_boolean() && ok->get<bool>()) {
    const auto it = reply->find("data");
    // Data is written out again compactly, so {"b":…,"a":…} comes back with a first; a reply
    // without data gives the text null.
    return it == reply->end() ? std::string("null") : core::json_text(*it);
  }
  std::string text = "被调方处理失败";
  if (reply->is_object()) {
    const auto it = reply->find("error");
    if (it != reply->end() && it->is_string()) text = it->get<std::string>();
  }
  return std::unexpected(fmt::format("{}: {}", target, text));
}

core::Result<std::string> call_app_tool(const AppRegistry& registry, const ToolsRegistry& tools,
                                        std::string_view caller, std::string_view tool,
                                        std::string_view arguments) {
  auto found = tools.find(tool);
  if (!found) {
    return std::unexpected(
        core::Error::not_found(fmt::format("工具未注册: {}（不存在或提供方已卸载）", tool)));
  }
  // Checked before any app is contacted, so the owner's export never runs for a self-call.
  if (found->owner == caller) {
    return std::unexpected(
        core::Error::refused(fmt::format("不允许自调用（应用不能调用自己注册的工具 {}）", tool)));
  }
  // The owner sees cap:t_<tool>, so tool replies follow the same rules as capability replies.
  auto data = invoke_app_action(registry, found->owner, fmt::format("t_{}", tool), arguments);
  if (!data) return std::unexpected(core::Error::failed(std::move(data.error())));
  return std::move(*data);
}

std::vector<ToolInfo> list_app_tools(const ToolsRegistry& tools) {
  std::vector<ToolInfo> out;
  for (auto& row : tools.list()) {
    out.push_back({std::move(row.name), std::move(row.tool.owner), std::move(row.tool.description),
                   std::move(row.tool.parameters)});
  }
  return out;
}

}  // namespace velkor::host
