/*
 * Maps each group, panel and menu operation name to a row of kOps and lets run_table_call carry
 * out the request. group_call gives run_table_call three hooks: the first runs the row's checks in
 * order, the second never supplies a result of its own, and the third builds the body from the
 * row's Body kind. A row's path is filled from ids read through member pointers into the request,
 * and its query keys are read from the payload. require_field and require_member_openids are also
 * declared in the header.
 */
#include "qqapi/group.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "qqapi/guild_payload.h"
#include "qqapi/guild_url.h"
#include "qqapi/table_call.h"

namespace velkor::qqapi {
namespace {

using nlohmann::json;
using R = GroupCallRequest;

// How the request body is made for a row. kNone sends no body even when the payload carries keys.
enum class Body : std::uint8_t {
  kNone,
  kPayload,   // the payload value, unchanged
  kApproval,  // {"op": …} plus the decline extras
};

// kEnd must stay the first enumerator, because unused slots of GroupOp::checks are
// value-initialized to 0 and so read as kEnd.
enum class Check : std::uint8_t {
  kEnd,  // no further check
  kGroupOpenid,
  kMemberOpenid,
  kStrategyId,
  kPanelId,
  kMemberOpenids,     // require_member_openids
  kOpAddDel,          // payload "op" is "add" or "del"
  kOpApproveDecline,  // payload "op" is "approve" or "decline"
};

struct GroupOp {
  std::string_view name;
  HttpMethod method;
  std::string_view path;  // one "{}" per id, in order
  // Unused slots are null member pointers. The ids are listed in the order their "{}" appear in
  // path.
  std::array<std::string R::*, 2> ids;
  // Unused slots are empty views.
  std::array<std::string_view, 2> query;  // payload keys, in query order
  Body body;
  std::array<Check, 3> checks;  // run in this order
};

constexpr auto kGroup = &R::group_openid;
constexpr auto kMember = &R::member_openid;
constexpr auto kStrategy = &R::strategy_id;
constexpr auto kPanel = &R::panel_id;

using enum HttpMethod;
using enum Check;
// Both paging keys, cursor first, so the query reads cursor=…&limit=… whatever the key order in
// the payload.
constexpr std::array<std::string_view, 2> kPage = {"cursor", "limit"};

// Names are matched exactly. group.members.list forwards only cursor, so a limit in the payload is
// not sent. group.members.remove checks member_openids before group_openid, so a request that
// fails both reports the openids error.
constexpr GroupOp kOps[] = {
    {"group.info", kGet, "/v2/groups/{}/info", {kGroup}, {}, Body::kNone, {kGroupOpenid}},
    {"group.bot_state", kGet, "/v2/groups/{}/bot_state", {kGroup}, {}, Body::kNone, {kGroupOpenid}},
    {"group.mute.get",
     kGet,
     "/v2/groups/{}/restrict_chat_setting",
     {kGroup},
     {},
     Body::kNone,
     {kGroupOpenid}},
    {"group.mute.set",
     kPost,
     "/v2/groups/{}/restrict_chat_setting",
     {kGroup},
     {},
     Body::kPayload,
     {kGroupOpenid}},
    {"group.members.get",
     kGet,
     "/v2/groups/{}/members/{}",
     {kGroup, kMember},
     {},
     Body::kNone,
     {kGroupOpenid, kMemberOpenid}},
    {"group.members.list",
     kGet,
     "/v2/groups/{}/members",
     {kGroup},
     {"cursor"},
     Body::kNone,
     {kGroupOpenid}},
    {"group.members.remove",
     kPost,
     "/v2/groups/{}/batch_remove_members",
     {kGroup},
     {},
     Body::kPayload,
     {kMemberOpenids, kGroupOpenid}},
    {"group.blacklist.get",
     kGet,
     "/v2/groups/{}/member_blacklist",
     {kGroup},
     kPage,
     Body::kNone,
     {kGroupOpenid}},
    {"group.blacklist.set",
     kPost,
     "/v2/groups/{}/member_blacklist",
     {kGroup},
     {},
     Body::kPayload,
     {kOpAddDel, kMemberOpenids, kGroupOpenid}},
    {"join_request.list",
     kGet,
     "/v2/groups/{}/join_request_list",
     {kGroup},
     kPage,
     Body::kNone,
     {kGroupOpenid}},
    {"join_request.approve",
     kPost,
     "/v2/groups/{}/approval_join_request/{}",
     {kGroup, kMember},
     {},
     Body::kApproval,
     {kOpApproveDecline, kGroupOpenid, kMemberOpenid}},
    {"join_strategy.list", kGet, "/v2/groups/join_approval_strategy", {}, kPage, Body::kNone, {}},
    {"join_strategy.create",
     kPost,
     "/v2/groups/join_approval_strategy",
     {},
     {},
     Body::kPayload,
     {}},
    {"join_strategy.update",
     kPatch,
     "/v2/groups/join_approval_strategy/{}",
     {kStrategy},
     {},
     Body::kPayload,
     {kStrategyId}},
    {"join_strategy.delete",
     kDelete,
     "/v2/groups/join_approval_strategy/{}",
     {kStrategy},
     {},
     Body::kNone,
     {kStrategyId}},
    {"join_strategy.execute",
     kPost,
     "/v2/groups/join_approval_strategy/{}/execute",
     {kStrategy},
     {},
     Body::kPayload,
     {kStrategyId}},
    {"join_strategy.whitelist",
     kPost,
     "/v2/groups/join_approval_strategy/{}/whitelist_users",
     {kStrategy},
     {},
     Body::kPayload,
     {kStrategyId}},
    {"share_link.create", kPost, "/v2/generate_url_link", {}, {}, Body::kPayload, {}},
    {"panel.list", kGet, "/v2/panels", {}, {}, Body::kNone, {}},
    {"panel.get", kGet, "/v2/panels/{}", {kPanel}, {}, Body::kNone, {kPanelId}},
    {"panel.create", kPost, "/v2/panels", {}, {}, Body::kPayload, {}},
    {"panel.update", kPut, "/v2/panels/{}", {kPanel}, {}, Body::kPayload, {kPanelId}},
    {"panel.delete", kDelete, "/v2/panels/{}", {kPanel}, {}, Body::kNone, {kPanelId}},
    {"panel.target", kPut, "/v2/panels/{}/target", {kPanel}, {}, Body::kPayload, {kPanelId}},
    {"menu.get", kGet, "/v2/menu", {}, {}, Body::kNone, {}},
    {"menu.put", kPut, "/v2/menu", {}, {}, Body::kPayload, {}},
};

// Compares the payload's "op" as text, with case mattering. A missing op reads as "" and is
// reported as 收到 "", and "ADD" is refused.
ApiResult<void> require_op(const json& payload, std::string_view first, std::string_view second) {
  std::string op = payload_text(payload, "op");
  if (op == first || op == second) return {};
  return std::unexpected(framework_api_error(
      kErrBadRequest, fmt::format("payload.op 仅允许 {}/{}（收到 \"{}\"）", first, second, op)));
}

ApiResult<void> run_check(Check check, const GroupCallRequest& request, const json& payload) {
  // Converts require_field's string_view result into ApiResult<void>, keeping its error.
  auto field = [](std::string_view value, std::string_view name) -> ApiResult<void> {
    auto got = require_field(value, name);
    if (!got) return std::unexpected(std::move(got.error()));
    return {};
  };
  switch (check) {
    case kEnd:
      return {};
    case kGroupOpenid:
      return field(request.group_openid, "group_openid");
    case kMemberOpenid:
      return field(request.member_openid, "member_openid");
    case kStrategyId:
      return field(request.strategy_id, "strategy_id");
    case kPanelId:
      return field(request.panel_id, "panel_id");
    case kMemberOpenids:
      return require_member_openids(payload);
    case kOpAddDel:
      return require_op(payload, "add", "del");
    case kOpApproveDecline:
      return require_op(payload, "approve", "decline");
  }
  // Reached only for a value outside the enumerators, and such a value passes.
  return {};
}

// {"op": op}; a decline also carries a non-empty "reject_reason" and
// "add_to_member_blacklist" when the payload gives it as the JSON value true.
json approval_body(const json& payload) {
  std::string op = payload_text(payload, "op");
  json body = {{"op", op}};
  // This runs only after kOpApproveDecline has passed, so op is approve or decline. An approve
  // sends just {"op": "approve"}, dropping any reject_reason or blacklist flag.
  if (op != "decline") return body;
  // payload_text turns a numeric reason into text, so 7 is sent as "7". An empty reason is left
  // out.
  if (auto reason = payload_text(payload, "reject_reason"); !reason.empty()) {
    body["reject_reason"] = std::move(reason);
  }
  if (payload.is_object()) {
    auto it = payload.find("add_to_member_blacklist");
    // Only the JSON value true counts, so the string "true" or any other value leaves the key out.
    if (it != payload.end() && *it == true) body["add_to_member_blacklist"] = true;
  }
  return body;
}

}  // namespace

ApiResult<std::string_view> require_field(std::string_view value, std::string_view name) {
  // Returns the caller's own view, so the result refers to the caller's string.
  if (!value.empty()) return value;
  return std::unexpected(framework_api_error(kErrBadRequest, fmt::format("缺少必填字段 {}", name)));
}

ApiResult<void> require_member_openids(const json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("member_openids");
    // Every element must be a string. An empty array, a lone string, or a payload that is itself
    // an array all fail.
    if (it != payload.end() && it->is_array() && !it->empty() &&
        std::ranges::all_of(*it, [](const json& id) { return id.is_string(); })) {
      return {};
    }
  }
  return std::unexpected(
      framework_api_error(kErrBadRequest, "payload.member_openids 须为非空字符串数组"));
}

ApiResult<json> group_call(const OpenApiClient& client, const GroupCallRequest& request) {
  return run_table_call(
      client, request, std::span<const GroupOp>(kOps), "未知群管理操作",
      [&](const GroupOp& op, const json& payload) -> ApiResult<void> {
        // Stops at the first failing check, so the row's order decides which error is reported.
        // Padding kEnd slots pass.
        for (Check check : op.checks) {
          if (auto ok = run_check(check, request, payload); !ok) return ok;
        }
        return {};
      },
      [](const GroupOp&, const std::string&, const json&) -> std::optional<ApiResult<json>> {
        // Never takes over the call, so every group operation is the single request described by
        // its row.
        return std::nullopt;
      },
      [](const GroupOp& op, json& payload) -> std::optional<json> {
        switch (op.body) {
          case Body::kNone:
            return std::nullopt;
          case Body::kPayload:
            // Moves the parsed payload out. An empty payload text arrives here as an empty object
            // and is sent as {}.
            return std::move(payload);
          case Body::kApproval:
            // Rebuilt from op rather than sent as given, so keys that are not listed are dropped.
            return approval_body(payload);
        }
        return std::nullopt;
      });
}

}  // namespace velkor::qqapi
