/*
 * Drives group_call against a FakePlatform that records what would be sent. One test checks each
 * operation's method, path, query and body against a fixed 200 answer. Another confirms that
 * operations without ids accept blank ids, and another lists refused requests with their exact
 * 1004 messages and checks that none reached the platform. The last checks that a platform refusal
 * comes back unchanged.
 */
#include "qqapi/group.h"

#include <gtest/gtest.h>

#include <string>

#include "qqapi/platform_error.h"
#include "testing/guild_test_support.h"
#include "testing/qqapi_test_support.h"

namespace velkor::qqapi {
namespace {

using nlohmann::json;
using test::api_requests;
using test::FakePlatform;
using test::kBot;
using test::ScriptedReply;
using test::SentCall;

// A payload that no operation reads, so it shows whether a row sends the payload as it is or sends
// no body at all.
constexpr const char* kAny = R"({"name":"n"})";
// Valid for every operation that requires member_openids.
constexpr const char* kOpenids = R"({"member_openids":["a","b"]})";
constexpr const char* kMembersError = "payload.member_openids 须为非空字符串数组";

// Fills the id fields in GroupCallRequest order, with strategy s1 and panel p1 fixed, so the
// expected paths use g1, m1, s1 and p1.
GroupCallRequest group_request(std::string op, std::string payload, std::string group = "g1",
                               std::string member = "m1") {
  return {kBot, std::move(op), std::move(group), std::move(member), "s1", "p1", std::move(payload)};
}

// The rows also pin several details. The members.list cursor is percent-encoded ("c 1" becomes
// c%201) and its limit is dropped, and paging keys come out cursor first. A string limit "3" goes
// out as limit=3, and approve drops the decline-only fields. A decline leaves out an empty reason,
// ignores the string "true", and sends reason 7 as "7". An empty payload becomes the body {}, and
// an array payload reaches menu.put unchanged.
TEST(GroupCall, EachOperationSendsItsMethodPathQueryAndBody) {
  struct Row {
    const char* op;
    const char* payload;
    // The row's sent call: method, path, encoded query ("" when there is none) and body text, with
    // nullptr on the rows that send no body.
    SentCall want;
  } rows[] = {
      {"group.info", kAny, {"GET", "/v2/groups/g1/info", "", nullptr}},
      {"group.bot_state", kAny, {"GET", "/v2/groups/g1/bot_state", "", nullptr}},
      {"group.mute.get", kAny, {"GET", "/v2/groups/g1/restrict_chat_setting", "", nullptr}},
      {"group.mute.set", kAny, {"POST", "/v2/groups/g1/restrict_chat_setting", "", kAny}},
      {"group.members.get", kAny, {"GET", "/v2/groups/g1/members/m1", "", nullptr}},
      {"group.members.list",
       R"({"limit":5,"cursor":"c 1"})",
       {"GET", "/v2/groups/g1/members", "cursor=c%201", nullptr}},
      {"group.members.remove",
       kOpenids,
       {"POST", "/v2/groups/g1/batch_remove_members", "", kOpenids}},
      {"group.blacklist.get",
       R"({"limit":10,"cursor":"x"})",
       {"GET", "/v2/groups/g1/member_blacklist", "cursor=x&limit=10", nullptr}},
      {"group.blacklist.set",
       R"({"op":"del","member_openids":["a"]})",
       {"POST", "/v2/groups/g1/member_blacklist", "", R"({"member_openids":["a"],"op":"del"})"}},
      {"join_request.list", "", {"GET", "/v2/groups/g1/join_request_list", "", nullptr}},
      {"join_request.list",
       R"({"limit":"3"})",
       {"GET", "/v2/groups/g1/join_request_list", "limit=3", nullptr}},
      {"join_request.approve",
       R"({"op":"approve","reject_reason":"r","add_to_member_blacklist":true})",
       {"POST", "/v2/groups/g1/approval_join_request/m1", "", R"({"op":"approve"})"}},
      {"join_request.approve",
       R"({"op":"decline","reject_reason":"r","add_to_member_blacklist":true})",
       {"POST", "/v2/groups/g1/approval_join_request/m1", "",
        R"({"add_to_member_blacklist":true,"op":"decline","reject_reason":"r"})"}},
      {"join_request.approve",
       R"({"op":"decline","reject_reason":"","add_to_member_blacklist":"true"})",
       {"POST", "/v2/groups/g1/approval_join_request/m1", "", R"({"op":"decline"})"}},
      {"join_request.approve",
       R"({"op":"decline","reject_reason":7})",
       {"POST", "/v2/groups/g1/approval_join_request/m1", "",
        R"({"op":"decline","reject_reason":"7"})"}},
      {"join_strategy.list", "", {"GET", "/v2/groups/join_approval_strategy", "", nullptr}},
      {"join_strategy.list",
       R"({"cursor":"c","limit":3})",
       {"GET", "/v2/groups/join_approval_strategy", "cursor=c&limit=3", nullptr}},
      {"join_strategy.create", kAny, {"POST", "/v2/groups/join_approval_strategy", "", kAny}},
      {"join_strategy.update", kAny, {"PATCH", "/v2/groups/join_approval_strategy/s1", "", kAny}},
      {"join_strategy.delete",
       kAny,
       {"DELETE", "/v2/groups/join_approval_strategy/s1", "", nullptr}},
      {"join_strategy.execute",
       kAny,
       {"POST", "/v2/groups/join_approval_strategy/s1/execute", "", kAny}},
      {"join_strategy.whitelist",
       kAny,
       {"POST", "/v2/groups/join_approval_strategy/s1/whitelist_users", "", kAny}},
      {"share_link.create", kAny, {"POST", "/v2/generate_url_link", "", kAny}},
      {"share_link.create", "", {"POST", "/v2/generate_url_link", "", "{}"}},
      {"panel.list", kAny, {"GET", "/v2/panels", "", nullptr}},
      {"panel.get", kAny, {"GET", "/v2/panels/p1", "", nullptr}},
      {"panel.create", kAny, {"POST", "/v2/panels", "", kAny}},
      {"panel.update", kAny, {"PUT", "/v2/panels/p1", "", kAny}},
      {"panel.delete", kAny, {"DELETE", "/v2/panels/p1", "", nullptr}},
      {"panel.target", kAny, {"PUT", "/v2/panels/p1/target", "", kAny}},
      {"menu.get", kAny, {"GET", "/v2/menu", "", nullptr}},
      {"menu.put", R"([{"k":1}])", {"PUT", "/v2/menu", "", R"([{"k":1}])"}},
  };
  FakePlatform p;
  const json answer = {{"answer", 1}};
  // Every request gets the same answer, so each row also checks that the platform's JSON comes
  // back unchanged.
  p.fake.set_default(ScriptedReply::json(200, answer));
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.op) + " " + row.payload);
    // Cleared for each row so that only this row's request is compared.
    p.fake.clear_requests();
    auto got = group_call(p.client(), group_request(row.op, row.payload));
    ASSERT_TRUE(got.has_value()) << fmt_api_error(got.error());
    EXPECT_EQ(*got, answer);
    test::expect_sent(p.fake, row.want);
  }
}

TEST(GroupCall, OperationsWithoutIdsNeedNone) {
  FakePlatform p;
  p.fake.set_default(ScriptedReply::json(200, json::object()));
  // Every id is blank and there is no payload. These rows list no checks and have no path ids, and
  // each must still send exactly one request.
  for (const char* op : {"join_strategy.list", "join_strategy.create", "share_link.create",
                         "panel.list", "panel.create", "menu.get", "menu.put"}) {
    SCOPED_TRACE(op);
    p.fake.clear_requests();
    GroupCallRequest request{kBot, op, "", "", "", "", ""};
    ASSERT_TRUE(group_call(p.client(), request).has_value());
    EXPECT_EQ(api_requests(p.fake).size(), 1u);
  }
}

// Each case differs from a valid request in one or two fields, and the expected message shows
// which check fires first. For example, members.get with no group and no member reports
// group_openid, its first check. blacklist.set with a good op but no openids and no group reports
// the openids, its second check.
TEST(GroupCall, ChecksRunInTheirOrderBeforeAnythingIsSent) {
  struct Case {
    GroupCallRequest request;
    std::string message;
  } cases[] = {
      {group_request("group.info", "", ""), "缺少必填字段 group_openid"},
      {group_request("group.members.get", "", "g1", ""), "缺少必填字段 member_openid"},
      {group_request("group.members.get", "", "", ""), "缺少必填字段 group_openid"},
      {group_request("group.members.remove", R"({"member_openids":[]})", ""), kMembersError},
      {group_request("group.members.remove", R"({"member_openids":["a",1]})"), kMembersError},
      {group_request("group.members.remove", R"({"member_openids":"a"})"), kMembersError},
      {group_request("group.members.remove", R"(["a"])"), kMembersError},
      {group_request("group.members.remove", kOpenids, ""), "缺少必填字段 group_openid"},
      {group_request("group.blacklist.set", R"({"op":"remove"})", ""),
       "payload.op 仅允许 add/del（收到 \"remove\"）"},
      {group_request("group.blacklist.set", R"({"op":"ADD"})"),
       "payload.op 仅允许 add/del（收到 \"ADD\"）"},
      {group_request("group.blacklist.set", ""), "payload.op 仅允许 add/del（收到 \"\"）"},
      {group_request("group.blacklist.set", R"({"op":"add"})", ""), kMembersError},
      {group_request("group.blacklist.set", R"({"op":"add","member_openids":["a"]})", ""),
       "缺少必填字段 group_openid"},
      {group_request("join_request.approve", R"({"op":"add"})", ""),
       "payload.op 仅允许 approve/decline（收到 \"add\"）"},
      {group_request("join_request.approve", R"({"op":"approve"})", "g1", ""),
       "缺少必填字段 member_openid"},
      {group_request("join_request.approve", R"({"op":"decline"})", "", ""),
       "缺少必填字段 group_openid"},
      {{kBot, "join_strategy.update", "g1", "m1", "", "p1", ""}, "缺少必填字段 strategy_id"},
      {{kBot, "panel.target", "g1", "m1", "s1", "", kAny}, "缺少必填字段 panel_id"},
      {group_request("join_request.approve", R"({"op":"decline"})", "g1", ".."),
       "路径标识非法: \"..\""},
      {group_request("group.info", "", "."), "路径标识非法: \".\""},
      {{kBot, "panel.get", "", "", "", "..", ""}, "路径标识非法: \"..\""},
      {group_request("GROUP.INFO", ""), "未知群管理操作: GROUP.INFO"},
      {group_request("group.info.", ""), "未知群管理操作: group.info."},
      {group_request("guild.get", ""), "未知群管理操作: guild.get"},
      {group_request("", ""), "未知群管理操作: "},
  };
  // No reply is scripted because nothing here may reach the platform. Requests are never cleared,
  // so the emptiness check at the end covers every case in the loop as well.
  FakePlatform p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.op + " " + c.request.payload);
    auto got = group_call(p.client(), c.request);
    ASSERT_FALSE(got.has_value());
    // Compares the whole ApiError, so code, message, empty trace id and the non-retryable flag
    // must all match.
    EXPECT_EQ(got.error(), framework_api_error(kErrBadRequest, c.message));
  }

  // A payload that is not JSON is reported before the name is looked at.
  auto bad = group_call(p.client(), group_request("nope", "{\"op\":"));
  ASSERT_FALSE(bad.has_value());
  // Only the prefix is fixed, and the rest is the JSON library's parse error text.
  EXPECT_TRUE(bad.error().message.starts_with("payload 非合法 JSON: [json.exception.parse_error"))
      << bad.error().message;
  EXPECT_EQ(bad.error().code, kErrBadRequest);
  EXPECT_TRUE(p.fake.requests().empty());
}

TEST(GroupCall, ThePlatformsErrorComesBackUnchanged) {
  FakePlatform p;
  // 22009 is one of the retryable platform codes, so the error is retryable even on a 400.
  const json refusal = {{"code", 22009}, {"message", "limit"}, {"trace_id", "t9"}};
  p.fake.on("POST", "/v2/groups/g1/batch_remove_members", ScriptedReply::json(400, refusal));
  auto got = group_call(p.client(), group_request("group.members.remove", kOpenids));
  ASSERT_FALSE(got.has_value());
  // Must equal what platform_api_error builds from the same reply, trace id included.
  EXPECT_EQ(got.error(), platform_api_error(400, refusal));
  EXPECT_TRUE(got.error().retryable);
}

}  // namespace
}  // namespace velkor::qqapi
