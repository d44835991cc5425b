// Guild management for apps: one named operation becomes one OpenAPI call (the member list a
// bounded series of calls), and the platform's JSON answer comes back unchanged.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "qqapi/client.h"
#include "qqapi/error.h"

namespace velkor::qqapi {

// One guild or channel operation of an app. Ids fill path segments; `payload` is JSON text
// (empty: an empty object).
struct GuildCallRequest {
  std::string bot_id;  // whose credentials and token are used
  std::string op;      // operation name, e.g. "channel.create"
  std::string guild_id;
  std::string channel_id;
  std::string user_id;
  std::string role_id;
  std::string message_id;
  std::string object_id;
  std::string payload;
};

// member.list: at most this many pages of at most kMemberPageMax members, and at most
// kMemberListMax members in all.
inline constexpr std::size_t kMemberPageCap = 50;
inline constexpr std::size_t kMemberPageMax = 400;
inline constexpr std::size_t kMemberListMax = 2000;

// Runs the operation named by `request.op` for `request.bot_id` and returns the platform's
// answer (an empty object for an empty reply), or for "member.list" the collected members.
// Refused before anything is sent, in this order: a payload that is not JSON (1004
// "payload 非合法 JSON: …"), an unknown or differently cased name (1004 "未知频道管理操作: <op>"),
// an id that is empty, "." or ".." where the path needs it (1004 "路径标识非法: …"). Every other
// error is that of the call, unchanged; a failing member.list page discards what was collected.
ApiResult<nlohmann::json> guild_call(const OpenApiClient& client, const GuildCallRequest& request);

}  // namespace velkor::qqapi
