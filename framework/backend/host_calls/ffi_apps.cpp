// Guild and group management, calls between apps, the AI relay and the tools registry.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json/json_write.h"
#include "core/utf8.h"
#include "host/capability_bus.h"
#include "host_calls/ffi_error.h"
#include "host_calls/ffi_handlers.h"
#include "qqapi/group.h"
#include "qqapi/guild.h"

namespace velkor::host_calls::handlers {
namespace {

// Limits named Chars are checked with core::count_chars, those named Bytes with size(); 262144 is
// 256 × 1024, which matches the "≤256KB" in the error texts.
constexpr std::size_t kMaxActionChars = 64;
constexpr std::size_t kMaxToolNameChars = 64;
constexpr std::size_t kMaxPayloadBytes = 262144;
constexpr std::size_t kMaxAiContentChars = 4000;
constexpr std::size_t kMaxStyleHintChars = 200;
constexpr int kMaxAiMessages = 20;
constexpr std::int32_t kMaxAiTokens = 2000;
constexpr char kBusGone[] = "能力总线不可用（宿主已关闭）";

// Null when the context has no host handles or the bus's weak pointer has expired; callers turn
// null into kErrBus with kBusGone.
std::shared_ptr<host::CapabilityBus> bus_of(const FfiContext& context) {
  return context.host ? context.host->bus.lock() : nullptr;
}

// Rethrows a captured exception only to read its message; anything that is not a std::exception
// yields "unknown".
std::string what_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown";
  }
}

}  // namespace

// Refused requests (check_openapi_request with group "guild") return that error without reaching
// the client. Otherwise the proto fields are copied in order into qqapi::GuildCallRequest, and the
// blocking client call runs through run_blocking so the coroutine does not block its thread. A
// JSON reply becomes the data text, and a failure becomes an error through ffi_error_from_api.
boost::asio::awaitable<v2::GuildCallResponse> guild_call(const FfiContext& context,
                                                         const v2::GuildCallRequest& proto) {
  v2::GuildCallResponse response;
  if (auto refused = check_openapi_request(context, "guild", proto.bot_id(), kOpenApiOnly)) {
    *response.mutable_error() = std::move(*refused);
    co_return response;
  }
  const qqapi::GuildCallRequest request{proto.bot_id(),     proto.op(),        proto.guild_id(),
                                        proto.channel_id(), proto.user_id(),   proto.role_id(),
                                        proto.message_id(), proto.object_id(), proto.payload()};
  const qqapi::OpenApiClient& client = *context.services->openapi;
  // The lambda captures client and request by reference; this is sound because the co_await keeps
  // this frame suspended until the blocking call returns.
  auto reply =
      co_await runtime_of(context).run_blocking([&] { return qqapi::guild_call(client, request); });
  if (reply) {
    response.set_data(core::json_text(*reply));
  } else {
    *response.mutable_error() = ffi_error_from_api(reply.error());
  }
  co_return response;
}

// Works like guild_call, except that the request is checked under the "admin" group and carries
// group and member openids.
boost::asio::awaitable<v2::GroupCallResponse> group_call(const FfiContext& context,
                                                         const v2::GroupCallRequest& proto) {
  v2::GroupCallResponse response;
  if (auto refused = check_openapi_request(context, "admin", proto.bot_id(), kOpenApiOnly)) {
    *response.mutable_error() = std::move(*refused);
    co_return response;
  }
  const qqapi::GroupCallRequest request{
      proto.bot_id(),      proto.op(),       proto.group_openid(), proto.member_openid(),
      proto.strategy_id(), proto.panel_id(), proto.payload()};
  const qqapi::OpenApiClient& client = *context.services->openapi;
  auto reply =
      co_await runtime_of(context).run_blocking([&] { return qqapi::group_call(client, request); });
  if (reply) {
    response.set_data(core::json_text(*reply));
  } else {
    *response.mutable_error() = ffi_error_from_api(reply.error());
  }
  co_return response;
}

// Validation runs before the bus is touched: app and action are trimmed, then the request is
// refused if either is empty, if it is a self-call, if the action has a "cap:" prefix or more than
// 64 characters, or if the payload exceeds 256 KiB. The self-call test compares the trimmed app to
// context.app_name, so " echo " from the app "echo" is refused.
boost::asio::awaitable<v2::CapCallResponse> cap_call(const FfiContext& context,
                                                     const v2::CapCallRequest& request) {
  v2::CapCallResponse response;
  // Writes the error into response and returns it; ok is left unset on every failure path.
  auto fail = [&](std::int32_t code, std::string text) {
    *response.mutable_error() = ffi_error(code, std::move(text));
    return response;
  };
  const std::string app(core::trim_unicode_space(request.app()));
  const std::string action(core::trim_unicode_space(request.action()));
  if (app.empty() || action.empty()) co_return fail(kErrBadRequest, "缺少目标应用名或能力动作名");
  if (app == context.app_name) {
    co_return fail(kErrBadRequest, "不允许自调用（应用不能调用自己的能力）");
  }
  if (action.starts_with("cap:") || core::count_chars(action) > kMaxActionChars) {
    co_return fail(kErrBadRequest, "能力动作名非法（勿含 cap: 前缀，≤64 字符）");
  }
  if (request.payload().size() > kMaxPayloadBytes) {
    co_return fail(kErrBadRequest, "payload 超限（≤256KB）");
  }
  auto bus = bus_of(context);
  if (!bus) co_return fail(kErrBus, kBusGone);
  std::expected<std::string, std::string> data;
  std::exception_ptr task_error;
  // An exception from the blocking task is captured here and reported after the try block as
  // kErrRetryable, while an error value from the bus becomes kErrBus carrying the bus's own text.
  try {
    data = co_await runtime_of(context).run_blocking(
        [&] { return bus->invoke_app_action(app, action, request.payload()); });
  } catch (...) {
    task_error = std::current_exception();
  }
  if (task_error)
    co_return fail(kErrRetryable, fmt::format("能力调用任务异常: {}", what_of(task_error)));
  if (!data) co_return fail(kErrBus, std::move(data.error()));
  response.set_ok(true);
  response.set_data(std::move(*data));
  co_return response;
}

// The relay must be present, the content must be non-blank after trimming and at most 4000
// characters, and the style hint must be at most 200 characters (an empty hint passes); only then
// is the layout awaited.
boost::asio::awaitable<v2::AiLayoutResponse> ai_layout(const FfiContext& context,
                                                       const v2::AiLayoutRequest& request) {
  v2::AiLayoutResponse response;
  auto fail = [&](std::int32_t code, std::string text) {
    *response.mutable_error() = ffi_error(code, std::move(text));
    return response;
  };
  // Both the slot and the relay it holds may be empty; either case ends with kErrAi.
  auto relay = context.services->ai_relay ? context.services->ai_relay->get() : nullptr;
  if (!relay) co_return fail(kErrAi, "AI 排版未启用（框架未登录平台）");
  if (core::trim_unicode_space(request.content()).empty())
    co_return fail(kErrBadRequest, "待排版内容不能为空");
  if (core::count_chars(request.content()) > kMaxAiContentChars) {
    co_return fail(kErrBadRequest, "待排版内容 ≤4000 字符");
  }
  if (core::count_chars(request.style_hint()) > kMaxStyleHintChars) {
    co_return fail(kErrBadRequest, "风格提示 ≤200 字符");
  }
  auto layout = co_await relay->start_ai_layout(request.content(), request.style_hint());
  if (!layout) co_return fail(kErrAi, std::move(layout.error()));
  response.set_ok(true);
  response.set_data(std::move(*layout));
  co_return response;
}

// Accepts 1 to 20 messages, each with a role of user, system or assistant and non-blank content of
// at most 4000 characters. Errors name the 1-based position, so a third message with role "tool"
// reports number 3. All turns are checked before the relay is called, so one bad message refuses
// the whole request.
boost::asio::awaitable<v2::AiChatResponse> ai_chat(const FfiContext& context,
                                                   const v2::AiChatRequest& request) {
  v2::AiChatResponse response;
  auto fail = [&](std::int32_t code, std::string text) {
    *response.mutable_error() = ffi_error(code, std::move(text));
    return response;
  };
  auto relay = context.services->ai_relay ? context.services->ai_relay->get() : nullptr;
  if (!relay) co_return fail(kErrAi, "AI 问答未启用（框架未登录平台）");
  if (request.messages_size() == 0) co_return fail(kErrBadRequest, "对话消息不能为空");
  if (request.messages_size() > kMaxAiMessages) co_return fail(kErrBadRequest, "对话消息 ≤20 条");
  std::vector<host::AiChatTurn> turns;
  int number = 0;
  for (const auto& message : request.messages()) {
    ++number;
    const std::string& role = message.role();
    if (role != "user" && role != "system" && role != "assistant") {
      co_return fail(kErrBadRequest, fmt::format("第 {} 条 role 非法（\"{}\"）", number, role));
    }
    if (core::trim_unicode_space(message.content()).empty()) {
      co_return fail(kErrBadRequest, fmt::format("第 {} 条内容不能为空", number));
    }
    if (core::count_chars(message.content()) > kMaxAiContentChars) {
      co_return fail(kErrBadRequest, fmt::format("第 {} 条内容 ≤4000 字符", number));
    }
    turns.push_back({role, message.content()});
  }
  // Clamping happens before the unsigned cast, so a negative request never wraps; for example -5
  // becomes 0 and 5000 becomes 2000.
  const auto max_tokens =
      static_cast<std::uint32_t>(std::clamp(request.max_tokens(), 0, kMaxAiTokens));
  auto reply = co_await relay->start_ai_chat(std::move(turns), max_tokens);
  if (!reply) co_return fail(kErrAi, std::move(reply.error()));
  response.set_ok(true);
  response.set_content(std::move(*reply));
  co_return response;
}

// Answers synchronously: the name, owner, description and parameters of each tool are copied in
// the order the bus lists them, and a missing bus gives kErrBus.
v2::ToolListResponse tool_list(const FfiContext& context) {
  v2::ToolListResponse response;
  auto bus = bus_of(context);
  if (!bus) {
    *response.mutable_error() = ffi_error(kErrBus, kBusGone);
    return response;
  }
  for (const auto& tool : bus->list_app_tools()) {
    auto* info = response.add_tools();
    info->set_name(tool.name);
    info->set_owner(tool.owner);
    info->set_description(tool.description);
    info->set_parameters(tool.parameters);
  }
  return response;
}

// The trimmed name must be 1 to 64 characters and the arguments at most 256 KiB. The bus is called
// with the caller's app_name, so the callee can see who called it. An exception in the task is
// reported as kErrRetryable, as in cap_call.
boost::asio::awaitable<v2::ToolCallResponse> tool_call(const FfiContext& context,
                                                       const v2::ToolCallRequest& request) {
  v2::ToolCallResponse response;
  auto fail = [&](std::int32_t code, std::string text) {
    *response.mutable_error() = ffi_error(code, std::move(text));
    return response;
  };
  const std::string name(core::trim_unicode_space(request.name()));
  if (name.empty() || core::count_chars(name) > kMaxToolNameChars) {
    co_return fail(kErrBadRequest, "工具名非法（非空，≤64 字符）");
  }
  if (request.arguments().size() > kMaxPayloadBytes)
    co_return fail(kErrBadRequest, "入参超限（≤256KB）");
  auto bus = bus_of(context);
  if (!bus) co_return fail(kErrBus, kBusGone);
  core::Result<std::string> data;
  std::exception_ptr task_error;
  try {
    data = co_await runtime_of(context).run_blocking(
        [&] { return bus->call_app_tool(context.app_name, name, request.arguments()); });
  } catch (...) {
    task_error = std::current_exception();
  }
  if (task_error)
    co_return fail(kErrRetryable, fmt::format("工具调用任务异常: {}", what_of(task_error)));
  if (!data) {
    // A kNotFound error from the bus marks an unknown tool and maps to kErrToolUnknown; any other
    // error maps to kErrBus.
    const bool unknown = data.error().is(core::ErrorKind::kNotFound);
    co_return fail(unknown ? kErrToolUnknown : kErrBus, std::move(data.error()).text());
  }
  response.set_ok(true);
  response.set_data(std::move(*data));
  co_return response;
}

}  // namespace velkor::host_calls::handlers
