#include "admin/debug_inject.h"

#include <fmt/format.h>

#include <utility>

#include "admin/api_reply.h"
#include "core/async/channel.h"
#include "gateway/manager.h"
#include "host/logs.h"
#include "store/store.h"

namespace velkor::admin {
namespace {

std::string text_member(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

InjectRequest inject_request_from(const nlohmann::json& body) {
  InjectRequest request;
  if (!body.is_object()) return request;
  request.bot_id = text_member(body, "bot_id");
  request.event_type = text_member(body, "event_type");
  request.id = text_member(body, "id");
  if (const auto it = body.find("data"); it != body.end()) request.data = *it;
  return request;
}

nlohmann::json inject_debug_event(const AdminContext& context, InjectRequest request) {
  if (request.bot_id.empty() || request.event_type.empty()) {
    return reply_fail("bot_id 与 event_type 不能为空").take();
  }
  std::string id = request.id.empty() ? fmt::format("debug-{}", context.store->clock().now_ms())
                                      : std::move(request.id);
  gateway::GatewayEvent event{
      request.bot_id, gateway::DispatchEvent{request.event_type, id, std::move(request.data)}};
  if (auto offered = context.sessions->offer_event(std::move(event)); !offered) {
    return reply_fail_owned(
               fmt::format("事件出口繁忙或已关闭: {}", core::try_send_error_text(offered.error())))
        .take();
  }
  host::record_audit(*context.audit, "console", "debug.inject", request.bot_id,
                     fmt::format("注入事件 {} ({})", request.event_type, id));
  return reply_ok_owned(fmt::format("事件 {} 已注入管道", request.event_type))
      .with("id", id)
      .value();
}

}  // namespace velkor::admin
