// Group, panel and menu management for apps: one named operation becomes one OpenAPI call,
// after the fields it needs have been checked, and the platform's JSON answer comes back
// unchanged.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "qqapi/client.h"
#include "qqapi/error.h"

namespace velkor::qqapi {

// One group, panel or menu operation of an app. `payload` is JSON text (empty: an empty
// object).
struct GroupCallRequest {
  std::string bot_id;  // whose credentials and token are used
  std::string op;      // operation name, e.g. "group.blacklist.set"
  std::string group_openid;
  std::string member_openid;
  std::string strategy_id;
  std::string panel_id;
  std::string payload;
};

// Runs the operation named by `request.op` for `request.bot_id` and returns the platform's
// answer (an empty object for an empty reply). Refused before anything is sent: a payload that
// is not JSON (1004 "payload 非合法 JSON: …"), an unknown or differently cased name (1004
// "未知群管理操作: <op>"), then the operation's own checks in their fixed order (require_field,
// require_member_openids, the payload "op" of group.blacklist.set and join_request.approve),
// then a "." or ".." id (1004 "路径标识非法: …"). Every other error is that of the call.
ApiResult<nlohmann::json> group_call(const OpenApiClient& client, const GroupCallRequest& request);

// `value` when it is not empty, else 1004 "缺少必填字段 <name>".
ApiResult<std::string_view> require_field(std::string_view value, std::string_view name);

// Success when the payload's "member_openids" is a non-empty array of strings only, else 1004
// "payload.member_openids 须为非空字符串数组".
ApiResult<void> require_member_openids(const nlohmann::json& payload);

}  // namespace velkor::qqapi
