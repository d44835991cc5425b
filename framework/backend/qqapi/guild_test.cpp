/*
 * Checks guild_call operation by operation against a fake platform: the method, path, query and
 * body each name produces, how ids become path segments, which requests are refused before
 * anything is sent and with which error, the payload parsing limits, and that the platform's
 * answer or error comes back unchanged. guild_request fills every id, so each row's path takes
 * only the ones it needs.
 */
#include "qqapi/guild.h"

#include <gtest/gtest.h>

#include <string>

#include "qqapi/guild_payload.h"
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

// A non-empty object: rows that forward the payload show it as the body, and rows that ignore it
// show no body.
constexpr const char* kAny = R"({"name":"n"})";

GuildCallRequest guild_request(std::string op, std::string payload, std::string channel_id = "c1") {
  return {kBot, std::move(op), "g1", std::move(channel_id), "u1",
          "r1", "m1",          "o1", std::move(payload)};
}

// Query values go through payload_text, so strings, numbers and booleans pass (1.5, false), while
// null, arrays, objects, empty strings and non-object payloads drop the key. Keys come in a fixed
// order per operation, whatever the payload's order: after before limit, add_blacklist before
// delete_history_days. Forwarded bodies keep any JSON type and become {} for an empty payload.
// channel_perm.update always sends add and remove as strings and drops other members, and the mute
// rows follow build_mute_body.
TEST(GuildCall, EachOperationSendsItsMethodPathQueryAndBody) {
  // channel_id defaults to c1. The role.member.add rows that set it to "" show the payload's
  // channel_id being used instead, with 7 turned into "7"; when both are empty the body is {}.
  struct Row {
    const char* op;
    const char* payload;
    SentCall want;
    const char* channel_id = "c1";
  } rows[] = {
      {"guild.get", kAny, {"GET", "/guilds/g1", "", nullptr}},
      {"guild.list", "", {"GET", "/users/@me/guilds", "", nullptr}},
      {"guild.list", R"({"limit":10})", {"GET", "/users/@me/guilds", "limit=10", nullptr}},
      {"guild.list",
       R"({"limit":"5","after":"x"})",
       {"GET", "/users/@me/guilds", "after=x&limit=5", nullptr}},
      {"guild.list",
       R"({"after":null,"limit":1.5})",
       {"GET", "/users/@me/guilds", "limit=1.5", nullptr}},
      {"guild.list",
       R"({"after":{"a":1},"limit":false})",
       {"GET", "/users/@me/guilds", "limit=false", nullptr}},
      {"guild.list", R"({"after":["x"],"limit":""})", {"GET", "/users/@me/guilds", "", nullptr}},
      {"guild.list",
       R"({"after":"a b&c=d/é+#"})",
       {"GET", "/users/@me/guilds", "after=a%20b%26c%3Dd%2F%C3%A9%2B%23", nullptr}},
      {"guild.list", R"(["after","limit"])", {"GET", "/users/@me/guilds", "", nullptr}},
      {"channel.list", kAny, {"GET", "/guilds/g1/channels", "", nullptr}},
      {"channel.get", kAny, {"GET", "/channels/c1", "", nullptr}},
      {"channel.create", kAny, {"POST", "/guilds/g1/channels", "", kAny}},
      {"channel.create", R"([1,"a"])", {"POST", "/guilds/g1/channels", "", R"([1,"a"])"}},
      {"channel.create", "", {"POST", "/guilds/g1/channels", "", "{}"}},
      {"channel.update", kAny, {"PATCH", "/channels/c1", "", kAny}},
      {"channel.delete", kAny, {"DELETE", "/channels/c1", "", nullptr}},
      {"channel.online_nums", kAny, {"GET", "/channels/c1/online_nums", "", nullptr}},
      {"channel_perm.get", kAny, {"GET", "/channels/c1/members/u1/permissions", "", nullptr}},
      {"channel_perm.update",
       "",
       {"PUT", "/channels/c1/members/u1/permissions", "", R"({"add":"","remove":""})"}},
      {"channel_perm.update",
       R"({"add":"1","remove":2,"x":3})",
       {"PUT", "/channels/c1/members/u1/permissions", "", R"({"add":"1","remove":"2"})"}},
      {"role.list", kAny, {"GET", "/guilds/g1/roles", "", nullptr}},
      {"role.create", kAny, {"POST", "/guilds/g1/roles", "", kAny}},
      {"role.update", kAny, {"PATCH", "/guilds/g1/roles/r1", "", kAny}},
      {"role.delete", kAny, {"DELETE", "/guilds/g1/roles/r1", "", nullptr}},
      {"role.members",
       R"({"limit":20,"after":"u0"})",
       {"GET", "/guilds/g1/roles/r1/members", "after=u0&limit=20", nullptr}},
      {"role.member.add",
       R"({"channel_id":"c9"})",
       {"PUT", "/guilds/g1/members/u1/roles/r1", "", R"({"channel":{"id":"c1"}})"}},
      {"role.member.add",
       R"({"channel_id":"c9"})",
       {"PUT", "/guilds/g1/members/u1/roles/r1", "", R"({"channel":{"id":"c9"}})"},
       ""},
      {"role.member.add",
       R"({"channel_id":7})",
       {"PUT", "/guilds/g1/members/u1/roles/r1", "", R"({"channel":{"id":"7"}})"},
       ""},
      {"role.member.add", "", {"PUT", "/guilds/g1/members/u1/roles/r1", "", "{}"}, ""},
      {"role.member.remove", kAny, {"DELETE", "/guilds/g1/members/u1/roles/r1", "", nullptr}},
      {"member.get", kAny, {"GET", "/guilds/g1/members/u1", "", nullptr}},
      {"member.kick",
       R"({"delete_history_days":-1,"add_blacklist":true})",
       {"DELETE", "/guilds/g1/members/u1", "add_blacklist=true&delete_history_days=-1", nullptr}},
      {"member.kick", kAny, {"DELETE", "/guilds/g1/members/u1", "", nullptr}},
      {"mute.guild",
       R"({"mute_end_timestamp":1700000000,"other":1})",
       {"PATCH", "/guilds/g1/mute", "", R"({"mute_end_timestamp":"1700000000"})"}},
      {"mute.member",
       R"({"mute_seconds":60})",
       {"PATCH", "/guilds/g1/members/u1/mute", "", R"({"mute_seconds":"60"})"}},
      {"mute.member", R"({"user_ids":"a"})", {"PATCH", "/guilds/g1/members/u1/mute", "", "{}"}},
      {"mute.member",
       R"({"user_ids":["a",1],"mute_seconds":""})",
       {"PATCH", "/guilds/g1/members/u1/mute", "", R"({"user_ids":["a",1]})"}},
      {"pins.get", kAny, {"GET", "/channels/c1/pins", "", nullptr}},
      {"pins.put", kAny, {"PUT", "/channels/c1/pins/m1", "", nullptr}},
      {"pins.delete", kAny, {"DELETE", "/channels/c1/pins/m1", "", nullptr}},
      {"thread.list", kAny, {"GET", "/channels/c1/threads", "", nullptr}},
      {"thread.get", kAny, {"GET", "/channels/c1/threads/o1", "", nullptr}},
      {"thread.create", kAny, {"PUT", "/channels/c1/threads", "", kAny}},
      {"thread.delete", kAny, {"DELETE", "/channels/c1/threads/o1", "", nullptr}},
      {"schedule.list",
       R"({"since":1700})",
       {"GET", "/channels/c1/schedules", "since=1700", nullptr}},
      {"schedule.get", kAny, {"GET", "/channels/c1/schedules/o1", "", nullptr}},
      {"schedule.create", kAny, {"POST", "/channels/c1/schedules", "", kAny}},
      {"schedule.update", kAny, {"PATCH", "/channels/c1/schedules/o1", "", kAny}},
      {"schedule.delete", kAny, {"DELETE", "/channels/c1/schedules/o1", "", nullptr}},
      {"announce.create", kAny, {"POST", "/guilds/g1/announces", "", kAny}},
      {"announce.delete", kAny, {"DELETE", "/guilds/g1/announces/m1", "", nullptr}},
  };
  FakePlatform p;
  const json answer = {{"answer", 1}};
  p.fake.set_default(ScriptedReply::json(200, answer));
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.op) + " " + row.payload);
    // Only this row's request should be compared, so earlier ones are cleared.
    p.fake.clear_requests();
    auto got = guild_call(p.client(), guild_request(row.op, row.payload, row.channel_id));
    ASSERT_TRUE(got.has_value()) << fmt_api_error(got.error());
    EXPECT_EQ(*got, answer);
    test::expect_sent(p.fake, row.want);
  }
}

// "a/b?c" is encoded whole, so it cannot add segments or start a query. In "%2E%2E" the percent
// signs themselves are encoded, so it cannot decode to "..". "..." is neither "." nor "..", and it
// passes unchanged because dots are unreserved.
TEST(GuildCall, IdsAreEncodedAsWholePathSegments) {
  FakePlatform p;
  p.fake.set_default(ScriptedReply::json(200, json::object()));
  GuildCallRequest request = guild_request("role.member.remove", "");
  request.guild_id = "a/b?c";
  request.user_id = "%2E%2E";
  request.role_id = "...";
  ASSERT_TRUE(guild_call(p.client(), request).has_value());
  test::expect_sent(p.fake,
                    {"DELETE", "/guilds/a%2Fb%3Fc/members/%252E%252E/roles/...", "", nullptr});
}

// Op names match exactly, so other casing, a trailing space or an empty name count as unknown. Ids
// are checked only where the path uses them: member.list checks guild_id, and channel.get refuses
// an empty channel_id, quoting the id in the message. The payload is parsed before the name is
// looked up.
TEST(GuildCall, RefusesBeforeSendingAnything) {
  auto with = [](GuildCallRequest r, auto edit) {
    edit(r);
    return r;
  };
  struct Case {
    GuildCallRequest request;
    const char* message;
  } cases[] = {
      {guild_request("GUILD.GET", ""), "未知频道管理操作: GUILD.GET"},
      {guild_request("member.List", ""), "未知频道管理操作: member.List"},
      {guild_request("guild.get ", ""), "未知频道管理操作: guild.get "},
      {guild_request("", ""), "未知频道管理操作: "},
      {with(guild_request("guild.get", ""), [](auto& r) { r.guild_id = ".."; }),
       "路径标识非法: \"..\""},
      {with(guild_request("channel_perm.get", ""), [](auto& r) { r.user_id = "."; }),
       "路径标识非法: \".\""},
      {with(guild_request("member.list", ""), [](auto& r) { r.guild_id = ".."; }),
       "路径标识非法: \"..\""},
      {guild_request("channel.get", "", ""), "路径标识非法: \"\""},
      {guild_request("nope", "{"), nullptr},  // a parse error wins over the unknown name
  };
  FakePlatform p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.op);
    auto got = guild_call(p.client(), c.request);
    ASSERT_FALSE(got.has_value());
    if (c.message != nullptr) {
      EXPECT_EQ(got.error(), framework_api_error(kErrBadRequest, c.message));
    } else {
      EXPECT_TRUE(got.error().message.starts_with("payload 非合法 JSON: "));
    }
  }
  // Across all the cases, not one request reached the fake.
  EXPECT_TRUE(p.fake.requests().empty());
}

// Parser texts begin with the library's exception ids: 101 for a syntax error, invalid UTF-8
// inside a string or trailing text, and 406 for 1e400, which is beyond a double. Depth errors
// carry TooDeep's own text instead.
TEST(GuildCall, PayloadsThatAreNotJsonOrNestTooDeeplyAreRefused) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string payload;
    const char* parser_text;  // start of the text after the prefix
  } cases[] = {
      {"{", "[json.exception.parse_error.101]"},
      {"\"\xff\"", "[json.exception.parse_error.101]"},
      {R"({"a":1} x)", "[json.exception.parse_error.101]"},
      {R"({"limit":1e400})", "[json.exception.out_of_range.406]"},
      {nested(kMaxPayloadDepth + 1), "nesting deeper than 128 arrays or objects"},
      {std::string(100000, '['), "nesting deeper than 128 arrays or objects"},
  };
  FakePlatform p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 20));
    auto got = guild_call(p.client(), guild_request("channel.create", c.payload));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, kErrBadRequest);
    EXPECT_FALSE(got.error().retryable);
    // These are the framework's own refusals, so they are neither retryable nor marked as coming
    // from the platform.
    EXPECT_FALSE(got.error().from_platform);
    EXPECT_TRUE(
        got.error().message.starts_with(std::string("payload 非合法 JSON: ") + c.parser_text))
        << got.error().message;
  }
  EXPECT_TRUE(p.fake.requests().empty());

  // The deepest accepted payload goes out unchanged.
  p.fake.set_default(ScriptedReply::json(200, json::object()));
  // 128 levels is exactly the limit, and the body sent is compared byte for byte with the input.
  ASSERT_TRUE(guild_call(p.client(), guild_request("channel.create", nested(kMaxPayloadDepth))));
  EXPECT_EQ(api_requests(p.fake).at(0).body, nested(kMaxPayloadDepth));
}

// Replies for /guilds/g1 are served in order: a 200 array comes back as is, a 204 with no body as
// {}, and a 404 as platform_api_error of its status and JSON.
TEST(GuildCall, ThePlatformsAnswerOrErrorComesBackUnchanged) {
  FakePlatform p;
  const json refusal = {{"code", 11241}, {"message", "x"}, {"trace_id", "t"}};
  p.fake.on("GET", "/guilds/g1", ScriptedReply::json(200, json::array({1, "a"})));
  p.fake.on("GET", "/guilds/g1", {204, {}, "", {}});
  p.fake.on("GET", "/guilds/g1", ScriptedReply::json(404, refusal));
  EXPECT_EQ(guild_call(p.client(), guild_request("guild.get", "")), json::array({1, "a"}));
  EXPECT_EQ(guild_call(p.client(), guild_request("guild.get", "")), json::object());
  auto refused = guild_call(p.client(), guild_request("guild.get", ""));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), platform_api_error(404, refusal));

  // An unregistered bot_id fails with kErrBotNotRegistered and a message naming the bot.
  GuildCallRequest stranger = guild_request("guild.get", "");
  stranger.bot_id = "nobody";
  auto unknown = guild_call(p.client(), stranger);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), framework_api_error(kErrBotNotRegistered, "机器人 nobody 未注册"));
}

}  // namespace
}  // namespace velkor::qqapi
