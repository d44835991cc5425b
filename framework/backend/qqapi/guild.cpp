#include "qqapi/guild.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/decimal.h"
#include "qqapi/guild_payload.h"
#include "qqapi/guild_url.h"
#include "qqapi/table_call.h"

namespace velkor::qqapi {
namespace {

using nlohmann::json;
using R = GuildCallRequest;

enum class Body : std::uint8_t {
  None,
  Payload,      // the payload value, unchanged
  Permission,   // {"add": …, "remove": …}
  RoleChannel,  // {"channel": {"id": …}} or {}
  Mute,         // build_mute_body
  MemberPages,  // no body; the paged member listing
};

struct GuildOp {
  std::string_view name;
  HttpMethod method;
  std::string_view path;  // one "{}" per id, in order
  std::array<std::string R::*, 3> ids;
  std::array<std::string_view, 2> query;  // payload keys, in query order
  Body body;
};

constexpr auto kGuild = &R::guild_id;
constexpr auto kChannel = &R::channel_id;
constexpr auto kUser = &R::user_id;
constexpr auto kRole = &R::role_id;
constexpr auto kMessage = &R::message_id;
constexpr auto kObject = &R::object_id;

using enum HttpMethod;

constexpr GuildOp kOps[] = {
    {"guild.get", Get, "/guilds/{}", {kGuild}, {}, Body::None},
    {"guild.list", Get, "/users/@me/guilds", {}, {"after", "limit"}, Body::None},
    {"channel.list", Get, "/guilds/{}/channels", {kGuild}, {}, Body::None},
    {"channel.get", Get, "/channels/{}", {kChannel}, {}, Body::None},
    {"channel.create", Post, "/guilds/{}/channels", {kGuild}, {}, Body::Payload},
    {"channel.update", Patch, "/channels/{}", {kChannel}, {}, Body::Payload},
    {"channel.delete", Delete, "/channels/{}", {kChannel}, {}, Body::None},
    {"channel.online_nums", Get, "/channels/{}/online_nums", {kChannel}, {}, Body::None},
    {"channel_perm.get",
     Get,
     "/channels/{}/members/{}/permissions",
     {kChannel, kUser},
     {},
     Body::None},
    {"channel_perm.update",
     Put,
     "/channels/{}/members/{}/permissions",
     {kChannel, kUser},
     {},
     Body::Permission},
    {"role.list", Get, "/guilds/{}/roles", {kGuild}, {}, Body::None},
    {"role.create", Post, "/guilds/{}/roles", {kGuild}, {}, Body::Payload},
    {"role.update", Patch, "/guilds/{}/roles/{}", {kGuild, kRole}, {}, Body::Payload},
    {"role.delete", Delete, "/guilds/{}/roles/{}", {kGuild, kRole}, {}, Body::None},
    {"role.members",
     Get,
     "/guilds/{}/roles/{}/members",
     {kGuild, kRole},
     {"after", "limit"},
     Body::None},
    {"role.member.add",
     Put,
     "/guilds/{}/members/{}/roles/{}",
     {kGuild, kUser, kRole},
     {},
     Body::RoleChannel},
    {"role.member.remove",
     Delete,
     "/guilds/{}/members/{}/roles/{}",
     {kGuild, kUser, kRole},
     {},
     Body::None},
    {"member.get", Get, "/guilds/{}/members/{}", {kGuild, kUser}, {}, Body::None},
    {"member.list", Get, "/guilds/{}/members", {kGuild}, {}, Body::MemberPages},
    {"member.kick",
     Delete,
     "/guilds/{}/members/{}",
     {kGuild, kUser},
     {"add_blacklist", "delete_history_days"},
     Body::None},
    {"mute.guild", Patch, "/guilds/{}/mute", {kGuild}, {}, Body::Mute},
    {"mute.member", Patch, "/guilds/{}/members/{}/mute", {kGuild, kUser}, {}, Body::Mute},
    {"pins.get", Get, "/channels/{}/pins", {kChannel}, {}, Body::None},
    {"pins.put", Put, "/channels/{}/pins/{}", {kChannel, kMessage}, {}, Body::None},
    {"pins.delete", Delete, "/channels/{}/pins/{}", {kChannel, kMessage}, {}, Body::None},
    {"thread.list", Get, "/channels/{}/threads", {kChannel}, {}, Body::None},
    {"thread.get", Get, "/channels/{}/threads/{}", {kChannel, kObject}, {}, Body::None},
    {"thread.create", Put, "/channels/{}/threads", {kChannel}, {}, Body::Payload},
    {"thread.delete", Delete, "/channels/{}/threads/{}", {kChannel, kObject}, {}, Body::None},
    {"schedule.list", Get, "/channels/{}/schedules", {kChannel}, {"since"}, Body::None},
    {"schedule.get", Get, "/channels/{}/schedules/{}", {kChannel, kObject}, {}, Body::None},
    {"schedule.create", Post, "/channels/{}/schedules", {kChannel}, {}, Body::Payload},
    {"schedule.update", Patch, "/channels/{}/schedules/{}", {kChannel, kObject}, {}, Body::Payload},
    {"schedule.delete", Delete, "/channels/{}/schedules/{}", {kChannel, kObject}, {}, Body::None},
    {"announce.create", Post, "/guilds/{}/announces", {kGuild}, {}, Body::Payload},
    {"announce.delete", Delete, "/guilds/{}/announces/{}", {kGuild, kMessage}, {}, Body::None},
};

// The requested member count: an unsigned decimal with at most one leading "+"; anything else
// (empty, a sign alone, other characters, overflow) means 400. Kept within 1..kMemberListMax.
std::size_t member_limit(std::string_view text) {
  constexpr std::size_t kDefault = 400;
  const auto value = core::parse_unsigned_decimal(text);
  if (!value) return kDefault;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*value, 1, kMemberListMax));
}

// Pages through "/guilds/<id>/members?limit=…&after=…", keeping each user id once. Stops at
// an answer that is not a non-empty array, at a short page, once `limit` members are held, at
// a page without any user id, and after kMemberPageCap pages.
ApiResult<json> list_members(const OpenApiClient& client, const GuildCallRequest& request,
                             std::string_view guild_path, const json& payload) {
  const std::size_t limit = member_limit(payload_text(payload, "limit"));
  const std::size_t page_size = std::min(limit, kMemberPageMax);
  json members = json::array();
  std::unordered_set<std::string> seen;
  std::string after;
  for (std::size_t page = 0; page < kMemberPageCap; ++page) {
    auto path = fmt::format("{}?limit={}&after={}", guild_path, page_size, query_component(after));
    auto reply = client.call_openapi_json(request.bot_id, HttpMethod::Get, path);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->is_array() || reply->empty()) break;

    const std::string* last_id = nullptr;
    for (auto& member : *reply) {
      static const json::json_pointer kUserId("/user/id");
      if (!member.contains(kUserId) || !member.at(kUserId).is_string()) continue;
      last_id = member.at(kUserId).get_ptr<const std::string*>();
      if (seen.insert(*last_id).second) members.push_back(member);
    }
    if (reply->size() < page_size || members.size() >= limit || last_id == nullptr) break;
    after = *last_id;
  }
  if (members.size() > limit)
    members.erase(members.begin() + static_cast<long>(limit), members.end());
  return members;
}

json role_channel_body(const GuildCallRequest& request, const json& payload) {
  std::string channel =
      request.channel_id.empty() ? payload_text(payload, "channel_id") : request.channel_id;
  if (channel.empty()) return json::object();
  return {{"channel", {{"id", std::move(channel)}}}};
}

}  // namespace

ApiResult<json> guild_call(const OpenApiClient& client, const GuildCallRequest& request) {
  return run_table_call(
      client, request, std::span<const GuildOp>(kOps), "未知频道管理操作",
      [](const GuildOp&, const json&) { return ApiResult<void>(); },
      [&](const GuildOp& op, const std::string& path,
          const json& payload) -> std::optional<ApiResult<json>> {
        if (op.body != Body::MemberPages) return std::nullopt;
        return list_members(client, request, path, payload);
      },
      [&](const GuildOp& op, json& payload) -> std::optional<json> {
        switch (op.body) {
          case Body::None:
          case Body::MemberPages:
            return std::nullopt;
          case Body::Payload:
            return std::move(payload);
          case Body::Permission:
            return json{{"add", payload_text(payload, "add")},
                        {"remove", payload_text(payload, "remove")}};
          case Body::RoleChannel:
            return role_channel_body(request, payload);
          case Body::Mute:
            return build_mute_body(payload);
        }
        return std::nullopt;
      });
}

}  // namespace velkor::qqapi
