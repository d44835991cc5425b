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

enum class Body : std::uint8_t {
  None,
  Payload,   // the payload value, unchanged
  Approval,  // {"op": …} plus the decline extras
};

enum class Check : std::uint8_t {
  End,  // no further check
  GroupOpenid,
  MemberOpenid,
  StrategyId,
  PanelId,
  MemberOpenids,     // require_member_openids
  OpAddDel,          // payload "op" is "add" or "del"
  OpApproveDecline,  // payload "op" is "approve" or "decline"
};

struct GroupOp {
  std::string_view name;
  HttpMethod method;
  std::string_view path;  // one "{}" per id, in order
  std::array<std::string R::*, 2> ids;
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
constexpr std::array<std::string_view, 2> kPage = {"cursor", "limit"};

constexpr GroupOp kOps[] = {
    {"group.info", Get, "/v2/groups/{}/info", {kGroup}, {}, Body::None, {GroupOpenid}},
    {"group.bot_state", Get, "/v2/groups/{}/bot_state", {kGroup}, {}, Body::None, {GroupOpenid}},
    {"group.mute.get",
     Get,
     "/v2/groups/{}/restrict_chat_setting",
     {kGroup},
     {},
     Body::None,
     {GroupOpenid}},
    {"group.mute.set",
     Post,
     "/v2/groups/{}/restrict_chat_setting",
     {kGroup},
     {},
     Body::Payload,
     {GroupOpenid}},
    {"group.members.get",
     Get,
     "/v2/groups/{}/members/{}",
     {kGroup, kMember},
     {},
     Body::None,
     {GroupOpenid, MemberOpenid}},
    {"group.members.list",
     Get,
     "/v2/groups/{}/members",
     {kGroup},
     {"cursor"},
     Body::None,
     {GroupOpenid}},
    {"group.members.remove",
     Post,
     "/v2/groups/{}/batch_remove_members",
     {kGroup},
     {},
     Body::Payload,
     {MemberOpenids, GroupOpenid}},
    {"group.blacklist.get",
     Get,
     "/v2/groups/{}/member_blacklist",
     {kGroup},
     kPage,
     Body::None,
     {GroupOpenid}},
    {"group.blacklist.set",
     Post,
     "/v2/groups/{}/member_blacklist",
     {kGroup},
     {},
     Body::Payload,
     {OpAddDel, MemberOpenids, GroupOpenid}},
    {"join_request.list",
     Get,
     "/v2/groups/{}/join_request_list",
     {kGroup},
     kPage,
     Body::None,
     {GroupOpenid}},
    {"join_request.approve",
     Post,
     "/v2/groups/{}/approval_join_request/{}",
     {kGroup, kMember},
     {},
     Body::Approval,
     {OpApproveDecline, GroupOpenid, MemberOpenid}},
    {"join_strategy.list", Get, "/v2/groups/join_approval_strategy", {}, kPage, Body::None, {}},
    {"join_strategy.create", Post, "/v2/groups/join_approval_strategy", {}, {}, Body::Payload, {}},
    {"join_strategy.update",
     Patch,
     "/v2/groups/join_approval_strategy/{}",
     {kStrategy},
     {},
     Body::Payload,
     {StrategyId}},
    {"join_strategy.delete",
     Delete,
     "/v2/groups/join_approval_strategy/{}",
     {kStrategy},
     {},
     Body::None,
     {StrategyId}},
    {"join_strategy.execute",
     Post,
     "/v2/groups/join_approval_strategy/{}/execute",
     {kStrategy},
     {},
     Body::Payload,
     {StrategyId}},
    {"join_strategy.whitelist",
     Post,
     "/v2/groups/join_approval_strategy/{}/whitelist_users",
     {kStrategy},
     {},
     Body::Payload,
     {StrategyId}},
    {"share_link.create", Post, "/v2/generate_url_link", {}, {}, Body::Payload, {}},
    {"panel.list", Get, "/v2/panels", {}, {}, Body::None, {}},
    {"panel.get", Get, "/v2/panels/{}", {kPanel}, {}, Body::None, {PanelId}},
    {"panel.create", Post, "/v2/panels", {}, {}, Body::Payload, {}},
    {"panel.update", Put, "/v2/panels/{}", {kPanel}, {}, Body::Payload, {PanelId}},
    {"panel.delete", Delete, "/v2/panels/{}", {kPanel}, {}, Body::None, {PanelId}},
    {"panel.target", Put, "/v2/panels/{}/target", {kPanel}, {}, Body::Payload, {PanelId}},
    {"menu.get", Get, "/v2/menu", {}, {}, Body::None, {}},
    {"menu.put", Put, "/v2/menu", {}, {}, Body::Payload, {}},
};

ApiResult<void> require_op(const json& payload, std::string_view first, std::string_view second) {
  std::string op = payload_text(payload, "op");
  if (op == first || op == second) return {};
  return std::unexpected(framework_api_error(
      kErrBadRequest, fmt::format("payload.op 仅允许 {}/{}（收到 \"{}\"）", first, second, op)));
}

ApiResult<void> run_check(Check check, const GroupCallRequest& request, const json& payload) {
  auto field = [](std::string_view value, std::string_view name) -> ApiResult<void> {
    auto got = require_field(value, name);
    if (!got) return std::unexpected(std::move(got.error()));
    return {};
  };
  switch (check) {
    case End:
      return {};
    case GroupOpenid:
      return field(request.group_openid, "group_openid");
    case MemberOpenid:
      return field(request.member_openid, "member_openid");
    case StrategyId:
      return field(request.strategy_id, "strategy_id");
    case PanelId:
      return field(request.panel_id, "panel_id");
    case MemberOpenids:
      return require_member_openids(payload);
    case OpAddDel:
      return require_op(payload, "add", "del");
    case OpApproveDecline:
      return require_op(payload, "approve", "decline");
  }
  return {};
}

// {"op": op}; a decline also carries a non-empty "reject_reason" and
// "add_to_member_blacklist" when the payload gives it as the JSON value true.
json approval_body(const json& payload) {
  std::string op = payload_text(payload, "op");
  json body = {{"op", op}};
  if (op != "decline") return body;
  if (auto reason = payload_text(payload, "reject_reason"); !reason.empty()) {
    body["reject_reason"] = std::move(reason);
  }
  if (payload.is_object()) {
    auto it = payload.find("add_to_member_blacklist");
    if (it != payload.end() && *it == true) body["add_to_member_blacklist"] = true;
  }
  return body;
}

}  // namespace

ApiResult<std::string_view> require_field(std::string_view value, std::string_view name) {
  if (!value.empty()) return value;
  return std::unexpected(framework_api_error(kErrBadRequest, fmt::format("缺少必填字段 {}", name)));
}

ApiResult<void> require_member_openids(const json& payload) {
  if (payload.is_object()) {
    auto it = payload.find("member_openids");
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
        for (Check check : op.checks) {
          if (auto ok = run_check(check, request, payload); !ok) return ok;
        }
        return {};
      },
      [](const GroupOp&, const std::string&, const json&) -> std::optional<ApiResult<json>> {
        return std::nullopt;
      },
      [](const GroupOp& op, json& payload) -> std::optional<json> {
        switch (op.body) {
          case Body::None:
            return std::nullopt;
          case Body::Payload:
            return std::move(payload);
          case Body::Approval:
            return approval_body(payload);
        }
        return std::nullopt;
      });
}

}  // namespace velkor::qqapi
