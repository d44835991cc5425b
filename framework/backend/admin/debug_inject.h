// POST /api/debug/inject: a hand-made platform event put into the gateway event channel, so
// that the pipeline, the message log and the apps see it as if a bot's session had received
// it. Not guarded by developer mode; the bot need not be configured.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "admin/router.h"

namespace velkor::admin {

// The body's members as the router takes them: texts empty when absent or not strings, `data`
// an empty object when absent. A body that is not an object gives all four absent.
struct InjectRequest {
  std::string bot_id;
  std::string event_type;
  std::string id;
  nlohmann::json data = nlohmann::json::object();
};
InjectRequest inject_request_from(const nlohmann::json& body);

// The request read straight from the body text (a repeated member keeps its last value), with
// the body reader's limits and errors; only the four members are kept while it is read.
std::expected<InjectRequest, std::string> parse_inject_request(std::string_view body);

// Offers the event without waiting. Replies {"detail":"事件 <type> 已注入管道","id":<id>,
// "ok":true} (the id "debug-<now ms>" when none was given) and records the audit entry
// console / debug.inject; or ok false with "bot_id 与 event_type 不能为空" or
// "事件出口繁忙或已关闭: <reason>" (nothing recorded then).
nlohmann::json inject_debug_event(const AdminContext& context, InjectRequest request);

}  // namespace velkor::admin
