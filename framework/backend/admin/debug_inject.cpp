/*
 * Builds an InjectRequest from either an already parsed JSON body or the raw body text. It then
 * turns the request into a gateway dispatch event and offers it to the session channel without
 * waiting. Only a successful offer is audited. Both readers leave non-string texts empty and keep
 * data as an empty object when it is absent.
 */
#include "admin/debug_inject.h"

#include <fmt/format.h>

#include <utility>

#include "admin/api_reply.h"
#include "admin/json_body.h"
#include "core/async/channel.h"
#include "core/mask.h"
#include "gateway/manager.h"
#include "host/logs.h"
#include "store/store.h"

namespace velkor::admin {
namespace {

std::string text_member(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  // A member of any other type, such as a number or null, gives an empty text, which
  // inject_debug_event treats as absent.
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

std::expected<InjectRequest, std::string> parse_inject_request(std::string_view body) {
  // Keeps the three texts as scalars and data whole; any other member is not kept.
  auto keep = [](std::optional<std::string_view> key, std::size_t) {
    if (!key) return Keep::kNothing;
    if (*key == "data") return Keep::kValue;
    return *key == "bot_id" || *key == "event_type" || *key == "id" ? Keep::kScalar
                                                                    : Keep::kNothing;
  };
  auto members = read_json_members(body, keep);
  if (!members) return std::unexpected(std::move(members.error()));
  InjectRequest request;
  for (auto& member : members->kept) {
    if (member.key == "data") {
      request.data = std::move(member.value);
      continue;
    }
    // A kept scalar that is not a string, such as "id":7, becomes empty, just as in text_member.
    std::string text =
        member.value.is_string() ? std::move(member.value.get_ref<std::string&>()) : std::string();
    if (member.key == "bot_id") {
      request.bot_id = std::move(text);
    } else if (member.key == "event_type") {
      request.event_type = std::move(text);
    } else {
      // Only "id" can reach here, since the filter kept nothing but the four keys.
      request.id = std::move(text);
    }
  }
  return request;
}

nlohmann::json inject_debug_event(const AdminContext& context, InjectRequest request) {
  if (request.bot_id.empty() || request.event_type.empty()) {
    return reply_fail("bot_id 与 event_type 不能为空").take();
  }
  // An empty id, whether given or not, becomes "debug-<now ms>", for example debug-1700000123456.
  std::string id = request.id.empty() ? fmt::format("debug-{}", context.store->clock().now_ms())
                                      : std::move(request.id);
  gateway::GatewayEvent event{
      request.bot_id, gateway::DispatchEvent{request.event_type, id, std::move(request.data)}};
  if (auto offered = context.sessions->offer_event(std::move(event)); !offered) {
    return reply_fail_owned(
               fmt::format("事件出口繁忙或已关闭: {}", core::try_send_error_text(offered.error())))
        .take();
  }
  // bot_id is still intact here, because the event copied it; only data was moved out.
  host::record_audit(*context.audit, "console", "debug.inject", core::mask_secret(request.bot_id),
                     fmt::format("注入事件 {} ({})", request.event_type, id));
  return reply_ok_owned(fmt::format("事件 {} 已注入管道", request.event_type))
      .with("id", id)
      .value();
}

}  // namespace velkor::admin
