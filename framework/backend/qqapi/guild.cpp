/*
 * Runs guild, channel, role, member, pin, thread, schedule and announcement operations from the
 * kOps table through run_table_call with no field checks, because the check hook accepts every
 * request. member.list is the only row the second hook takes over: it pages through list_members
 * instead of making a single call. Every other row is one request, and the third hook builds its
 * body by its Body kind.
 */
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

// How the body is made for a row. MemberPages also marks the row that guild_call answers by
// paging.
enum class Body : std::uint8_t {
  kNone,
  kPayload,     // the payload value, unchanged
  kPermission,  // {"add": …, "remove": …}
  RoleChannel,  // {"channel": {"id": …}} or {}
  Mute,         // build_mute_body
  MemberPages,  // no body; the paged member listing
};

struct GuildOp {
  std::string_view name;
  HttpMethod method;
  std::string_view path;  // one "{}" per id, in order
  // Up to three ids, in path order. Unused slots are null member pointers.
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

// Names are matched exactly. member.kick passes add_blacklist and delete_history_days from the
// payload as query keys. role.member.add sends a channel body built by role_channel_body.
constexpr GuildOp kOps[] = {
    {"guild.get", kGet, "/guilds/{}", {kGuild}, {}, Body::kNone},
    {"guild.list", kGet, "/users/@me/guilds", {}, {"after", "limit"}, Body::kNone},
    {"channel.list", kGet, "/guilds/{}/channels", {kGuild}, {}, Body::kNone},
    {"channel.get", kGet, "/channels/{}", {kChannel}, {}, Body::kNone},
    {"channel.create", kPost, "/guilds/{}/channels", {kGuild}, {}, Body::kPayload},
    {"channel.update", kPatch, "/channels/{}", {kChannel}, {}, Body::kPayload},
    {"channel.delete", kDelete, "/channels/{}", {kChannel}, {}, Body::kNone},
    {"channel.online_nums", kGet, "/channels/{}/online_nums", {kChannel}, {}, Body::kNone},
    {"channel_perm.get",
     kGet,
     "/channels/{}/members/{}/permissions",
     {kChannel, kUser},
     {},
     Body::kNone},
    {"channel_perm.update",
     kPut,
     "/channels/{}/members/{}/permissions",
     {kChannel, kUser},
     {},
     Body::kPermission},
    {"role.list", kGet, "/guilds/{}/roles", {kGuild}, {}, Body::kNone},
    {"role.create", kPost, "/guilds/{}/roles", {kGuild}, {}, Body::kPayload},
    {"role.update", kPatch, "/guilds/{}/roles/{}", {kGuild, kRole}, {}, Body::kPayload},
    {"role.delete", kDelete, "/guilds/{}/roles/{}", {kGuild, kRole}, {}, Body::kNone},
    {"role.members",
     kGet,
     "/guilds/{}/roles/{}/members",
     {kGuild, kRole},
     {"after", "limit"},
     Body::kNone},
    {"role.member.add",
     kPut,
     "/guilds/{}/members/{}/roles/{}",
     {kGuild, kUser, kRole},
     {},
     Body::RoleChannel},
    {"role.member.remove",
     kDelete,
     "/guilds/{}/members/{}/roles/{}",
     {kGuild, kUser, kRole},
     {},
     Body::kNone},
    {"member.get", kGet, "/guilds/{}/members/{}", {kGuild, kUser}, {}, Body::kNone},
    {"member.list", kGet, "/guilds/{}/members", {kGuild}, {}, Body::MemberPages},
    {"member.kick",
     kDelete,
     "/guilds/{}/members/{}",
     {kGuild, kUser},
     {"add_blacklist", "delete_history_days"},
     Body::kNone},
    {"mute.guild", kPatch, "/guilds/{}/mute", {kGuild}, {}, Body::Mute},
    {"mute.member", kPatch, "/guilds/{}/members/{}/mute", {kGuild, kUser}, {}, Body::Mute},
    {"pins.get", kGet, "/channels/{}/pins", {kChannel}, {}, Body::kNone},
    {"pins.put", kPut, "/channels/{}/pins/{}", {kChannel, kMessage}, {}, Body::kNone},
    {"pins.delete", kDelete, "/channels/{}/pins/{}", {kChannel, kMessage}, {}, Body::kNone},
    {"thread.list", kGet, "/channels/{}/threads", {kChannel}, {}, Body::kNone},
    {"thread.get", kGet, "/channels/{}/threads/{}", {kChannel, kObject}, {}, Body::kNone},
    {"thread.create", kPut, "/channels/{}/threads", {kChannel}, {}, Body::kPayload},
    {"thread.delete", kDelete, "/channels/{}/threads/{}", {kChannel, kObject}, {}, Body::kNone},
    {"schedule.list", kGet, "/channels/{}/schedules", {kChannel}, {"since"}, Body::kNone},
    {"schedule.get", kGet, "/channels/{}/schedules/{}", {kChannel, kObject}, {}, Body::kNone},
    {"schedule.create", kPost, "/channels/{}/schedules", {kChannel}, {}, Body::kPayload},
    {"schedule.update",
     kPatch,
     "/channels/{}/schedules/{}",
     {kChannel, kObject},
     {},
     Body::kPayload},
    {"schedule.delete", kDelete, "/channels/{}/schedules/{}", {kChannel, kObject}, {}, Body::kNone},
    {"announce.create", kPost, "/guilds/{}/announces", {kGuild}, {}, Body::kPayload},
    {"announce.delete", kDelete, "/guilds/{}/announces/{}", {kGuild, kMessage}, {}, Body::kNone},
};

// The requested member count: an unsigned decimal with at most one leading "+"; anything else
// (empty, a sign alone, other characters, overflow) means 400. Kept within 1..kMemberListMax.
std::size_t member_limit(std::string_view text) {
  // Used when the text does not parse, which includes an absent limit that payload_text gives as
  // empty.
  constexpr std::size_t kDefault = 400;
  const auto value = core::parse_unsigned_decimal(text);
  if (!value) return kDefault;
  // The value is clamped rather than refused, so "0" becomes 1 and anything above kMemberListMax
  // becomes kMemberListMax.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*value, 1, kMemberListMax));
}

// Pages through "/guilds/<id>/members?limit=…&after=…", keeping each user id once. Stops at
// an answer that is not a non-empty array, at a short page, once `limit` members are held, at
// a page without any user id, and after kMemberPageCap pages.
ApiResult<json> list_members(const OpenApiClient& client, const GuildCallRequest& request,
                             std::string_view guild_path, const json& payload) {
  const std::size_t limit = member_limit(payload_text(payload, "limit"));
  // Never asks for more per page than the caller wants, or more than kMemberPageMax.
  const std::size_t page_size = std::min(limit, kMemberPageMax);
  json members = json::array();
  std::unordered_set<std::string> seen;
  std::string after;
  for (std::size_t page = 0; page < kMemberPageCap; ++page) {
    // The first page has an empty after. Later pages carry the last user id seen, percent-encoded
    // by query_component.
    auto path = fmt::format("{}?limit={}&after={}", guild_path, page_size, query_component(after));
    auto reply = client.call_openapi_json(request.bot_id, HttpMethod::kGet, path);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A non-array or empty answer ends paging and returns what is held, not an error.
    if (!reply->is_array() || reply->empty()) break;

    // Points into this page's reply, so it is copied into after before the reply is destroyed at
    // the end of the iteration.
    const std::string* last_id = nullptr;
    for (auto& member : *reply) {
      static const json::json_pointer kUserId("/user/id");
      // Entries without a text user.id are skipped: they are not returned and do not move the
      // cursor.
      if (!member.contains(kUserId) || !member.at(kUserId).is_string()) continue;
      last_id = member.at(kUserId).get_ptr<const std::string*>();
      // A user already held from an earlier page is not added again, but it still becomes the
      // cursor.
      if (seen.insert(*last_id).second) members.push_back(member);
    }
    // A page shorter than page_size is taken as the last one. A page made only of entries without
    // ids also stops paging, since the unchanged after would fetch it again.
    if (reply->size() < page_size || members.size() >= limit || last_id == nullptr) break;
    after = *last_id;
  }
  // Pages can overshoot limit once it exceeds kMemberPageMax. If pages held 100 and limit were
  // 250, three pages would hold 300 and this keeps the first 250.
  if (members.size() > limit)
    members.erase(members.begin() + static_cast<long>(limit), members.end());
  return members;
}

json role_channel_body(const GuildCallRequest& request, const json& payload) {
  std::string channel =
      request.channel_id.empty() ? payload_text(payload, "channel_id") : request.channel_id;
  // When neither source gives a channel, an empty object is sent.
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
        // Only member.list is taken over. path is the row's path with the guild id filled in, and
        // list_members appends the query to it.
        if (op.body != Body::MemberPages) return std::nullopt;
        return list_members(client, request, path, payload);
      },
      [&](const GuildOp& op, json& payload) -> std::optional<json> {
        switch (op.body) {
          case Body::kNone:
          case Body::MemberPages:
            return std::nullopt;
          case Body::kPayload:
            return std::move(payload);
          case Body::kPermission:
            // Both fields go out as text, "" when missing, whatever JSON type the payload gave
            // them.
            return json{{"add", payload_text(payload, "add")},
                        {"remove", payload_text(payload, "remove")}};
          case Body::RoleChannel:
            return role_channel_body(request, payload);
          case Body::Mute:
            return build_mute_body(payload);
        }
        // Reached only for a value outside the enumerators, and such a value sends no body.
        return std::nullopt;
      });
}

}  // namespace velkor::qqapi
