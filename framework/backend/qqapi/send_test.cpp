/*
 * Tests the message path end to end. build_message_body is checked per scene and body kind, then
 * the send and recall paths with their encoding, target resolution, lenient parsing of a send
 * reply, and send_message_call's audit and error handling. It also checks which requests are sent
 * again after a kept connection closes unanswered. FakePlatform scripts a reply per method and
 * path and records the requests. The repeat test instead uses a platform that drops every kept
 * connection and counts how often each request arrives.
 */
#include "qqapi/send.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/clock.h"
#include "qqapi/body.h"
#include "qqapi/kept_connection_test_support.h"
#include "qqapi/media.h"
#include "qqapi/recall.h"
#include "qqapi/stream.h"
#include "testing/qqapi_test_support.h"

namespace velkor::qqapi {
namespace {

using nlohmann::json;
using test::FakePlatform;
using test::kBot;
using test::ScriptedReply;

// The refusal text for a MediaAttachment body sent to the channel or direct scene.
constexpr const char* kMediaInChannel =
    "频道场景富媒体请使用 image/file_image 直传（media.file_info 仅单聊/群聊有效）";

// A request holding only a text body, with the target, reply ids, keyboard and reference left at
// their defaults.
SendMessageRequest text_request(std::string text) {
  SendMessageRequest r;
  r.body = TextBody{std::move(text)};
  return r;
}

// Takes the request by value, applies edit to the copy and returns it, so a case table can derive
// a variant inline from a base request.
SendMessageRequest with(SendMessageRequest r, auto&& edit) {
  edit(r);
  return r;
}

// The JSON of a button given with no render and no action. The labels are empty, the style is 0,
// the action has type 2 with empty data and both flags false, and the permission has type 2 with
// empty id lists. The rows case shows these defaults.
json default_button(const char* id) {
  return {
      {"id", id},
      {"render_data", {{"label", ""}, {"visited_label", ""}, {"style", 0}}},
      {"action",
       {{"type", 2},
        {"permission",
         {{"type", 2}, {"specify_user_ids", json::array()}, {"specify_role_ids", json::array()}}},
        {"data", ""},
        {"reply", false},
        {"enter", false},
        {"unsupport_tips", ""}}}};
}

// Channel and direct bodies have no msg_type. C2c and group bodies do: 0 for text, 2 for markdown,
// 3 for ark, 4 for embed and 7 for media. msg_seq appears only with a msg_id in c2c or group, and
// an event reply never gets one.
TEST(BuildMessageBody, FollowsSceneKindKeyboardAndReplyRules) {
  // The content "ignored" is absent from the expected body: once a template id is set, the
  // markdown carries custom_template_id and params instead.
  Markdown templated{.content = "ignored",
                     .template_id = "tpl",
                     .params = {{"k", {"v1", "v2"}}},
                     .force_verify_image_resource = true};
  // Row 0 holds b0, with no render or action, followed by b1, with both, so defaults and given
  // values appear side by side.
  Keyboard rows_keyboard;
  rows_keyboard.rows = {{{Button{"b0", {}, {}}}}};
  ButtonAction action;
  action.type = 1;
  action.data = "d";
  action.reply = true;
  rows_keyboard.rows[0].buttons.push_back(Button{"b1", ButtonRender{"L", "V", 1}, action});
  // b1 starts from the defaults and overrides only what it set. Its permission stays at the
  // default type 2 because the action gave none.
  json b1 = default_button("b1");
  b1["render_data"] = {{"label", "L"}, {"visited_label", "V"}, {"style", 1}};
  b1["action"]["type"] = 1;
  b1["action"]["data"] = "d";
  b1["action"]["reply"] = true;
  // In the kv, "#DESC#" has no objects and its JSON has no "obj" key. The second ArkObj has no kv
  // and still appears, with an empty obj_kv array.
  Ark ark{.template_id = 37,
          .kv = {{"#DESC#", "d", {}}, {"#LIST#", "", {ArkObj{{{"desc", "x", {}}}}, ArkObj{{}}}}}};
  json ark_json = {
      {"template_id", 37},
      {"kv",
       {{{"key", "#DESC#"}, {"value", "d"}},
        {{"key", "#LIST#"},
         {"value", ""},
         {"obj",
          {{{"obj_kv", {{{"key", "desc"}, {"value", "x"}}}}}, {{"obj_kv", json::array()}}}}}}}};

  struct Case {
    const char* name;
    SendMessageRequest request;
    MessageScene scene;
    MsgSeq seq;
    // Either the expected body or the message of a 1004 refusal.
    std::expected<json, std::string> want;
  } cases[] = {
      {"group text reply", with(text_request("hi"), [](auto& r) { r.msg_id = "m1"; }),
       MessageScene::kGroup, 2,
       json{{"msg_type", 0}, {"content", "hi"}, {"msg_id", "m1"}, {"msg_seq", 2}}},
      {"channel text reply", with(text_request("hi"), [](auto& r) { r.msg_id = "m1"; }),
       MessageScene::kChannel, 2, json{{"content", "hi"}, {"msg_id", "m1"}}},
      {"event reply has no seq", with(text_request("hi"), [](auto& r) { r.event_id = "e1"; }),
       MessageScene::kC2c, 2, json{{"msg_type", 0}, {"content", "hi"}, {"event_id", "e1"}}},
      {"msg_id wins over event_id",
       with(text_request("hi"),
            [](auto& r) {
              // With both ids set, msg_id is kept and event_id dropped. The seq is nullopt, so no
              // msg_seq is written.
              r.msg_id = "m1";
              r.event_id = "e1";
            }),
       MessageScene::kC2c, std::nullopt,
       json{{"msg_type", 0}, {"content", "hi"}, {"msg_id", "m1"}}},
      {"active message", text_request(""), MessageScene::kDirect, 1, json{{"content", ""}}},
      {"quoted",
       with(text_request("q"), [](auto& r) { r.reference = MessageReference{"ref1"}; }),
       MessageScene::kChannel,
       {},
       json{{"content", "q"}, {"message_reference", {{"message_id", "ref1"}}}}},
      {"empty quote ignored",
       with(text_request("q"), [](auto& r) { r.reference = MessageReference{""}; }),
       MessageScene::kChannel,
       {},
       json{{"content", "q"}}},
      {"media to c2c",
       with(SendMessageRequest{}, [](auto& r) { r.body = MediaAttachment{"fi"}; }),
       MessageScene::kC2c,
       {},
       json{{"msg_type", 7}, {"media", {{"file_info", "fi"}}}, {"content", " "}}},
      {"media to channel",
       with(SendMessageRequest{}, [](auto& r) { r.body = MediaAttachment{"fi"}; }),
       MessageScene::kChannel,
       {},
       std::unexpected(kMediaInChannel)},
      {"media to direct",
       with(SendMessageRequest{}, [](auto& r) { r.body = MediaAttachment{"fi"}; }),
       MessageScene::kDirect,
       {},
       std::unexpected(kMediaInChannel)},
      {"no body",
       with(SendMessageRequest{}, [](auto& r) { r.msg_id = "m"; }),
       MessageScene::kChannel,
       {},
       std::unexpected("缺少消息体")},
      {"templated markdown",
       with(SendMessageRequest{}, [&](auto& r) { r.body = templated; }),
       MessageScene::kGroup,
       {},
       json{{"msg_type", 2},
            {"markdown",
             {{"custom_template_id", "tpl"},
              {"params", {{{"key", "k"}, {"values", {"v1", "v2"}}}}},
              {"force_verify_image_resource", true}}}}},
      {"plain markdown with keyboard template",
       with(SendMessageRequest{},
            [](auto& r) {
              // A markdown body without a template keeps its content. A keyboard with a template
              // id sends only that id as keyboard.id, and its rows are dropped.
              r.body = Markdown{"**x**", "", {}, false};
              r.keyboard = Keyboard{"kb", {{{Button{"x", {}, {}}}}}};
            }),
       MessageScene::kChannel,
       {},
       json{{"markdown", {{"content", "**x**"}}}, {"keyboard", {{"id", "kb"}}}}},
      {"markdown with button rows",
       with(SendMessageRequest{},
            [&](auto& r) {
              // A keyboard without a template id sends its rows under keyboard.content.rows. Each
              // button is filled out to the full default shape.
              r.body = Markdown{"m", "", {}, false};
              r.keyboard = rows_keyboard;
            }),
       MessageScene::kC2c,
       {},
       json{{"msg_type", 2},
            {"markdown", {{"content", "m"}}},
            {"keyboard", {{"content", {{"rows", {{{"buttons", {default_button("b0"), b1}}}}}}}}}}},
      {"keyboard dropped on text",
       with(text_request("t"),
            [](auto& r) {
              // A keyboard on a text body is dropped from the request.
              r.keyboard = Keyboard{"kb", {}};
            }),
       MessageScene::kC2c,
       {},
       json{{"msg_type", 0}, {"content", "t"}}},
      {"ark to c2c",
       with(SendMessageRequest{}, [&](auto& r) { r.body = ark; }),
       MessageScene::kC2c,
       {},
       json{{"msg_type", 3}, {"ark", ark_json}}},
      {"ark to direct",
       with(SendMessageRequest{}, [&](auto& r) { r.body = ark; }),
       MessageScene::kDirect,
       {},
       json{{"ark", ark_json}}},
      {"embed without thumbnail",
       with(SendMessageRequest{},
            [](auto& r) {
              // An empty thumbnail_url omits the thumbnail key, while the empty title and prompt
              // are still sent.
              r.body = Embed{"", "", "", {{"f1"}, {"f2"}}};
            }),
       MessageScene::kGroup,
       {},
       json{{"msg_type", 4},
            {"embed",
             {{"title", ""}, {"prompt", ""}, {"fields", {{{"name", "f1"}}, {{"name", "f2"}}}}}}}},
      {"embed with thumbnail",
       with(SendMessageRequest{},
            [](auto& r) {
              // A thumbnail url goes out as thumbnail.url, and no fields give an empty array.
              r.body = Embed{"T", "P", "http://i", {}};
            }),
       MessageScene::kChannel,
       {},
       json{{"embed",
             {{"title", "T"},
              {"prompt", "P"},
              {"fields", json::array()},
              {"thumbnail", {{"url", "http://i"}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = build_message_body(c.request, c.scene, c.seq);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // A refusal is compared as a whole ApiError, code kErrBadRequest plus the exact message.
      EXPECT_EQ(got.error(), framework_api_error(kErrBadRequest, c.want.error()));
    }
  }
}

// Both builders encode ' ' as %20, '/' as %2F and '?' as %3F, so an id can neither add a path
// level nor start a query. Scene 9 is outside the enum and falls back to the users path in both.
TEST(MessagePaths, FillEncodedSegmentsPerScene) {
  struct Case {
    MessageScene scene;
    const char* send;
    const char* recall;
  } cases[] = {
      {MessageScene::kC2c, "/v2/users/a%20b%2Fc/messages", "/v2/users/a%20b%2Fc/messages/m%3F1"},
      {MessageScene::kGroup, "/v2/groups/a%20b%2Fc/messages",
       "/v2/groups/a%20b%2Fc/messages/m%3F1"},
      {MessageScene::kChannel, "/channels/a%20b%2Fc/messages",
       "/channels/a%20b%2Fc/messages/m%3F1?hidetip=false"},
      {MessageScene::kDirect, "/dms/a%20b%2Fc/messages",
       "/dms/a%20b%2Fc/messages/m%3F1?hidetip=false"},
      {static_cast<MessageScene>(9), "/v2/users/a%20b%2Fc/messages",
       "/v2/users/a%20b%2Fc/messages/m%3F1"},
  };
  // The only query that appears is the hidetip one added for channel and direct recalls.
  for (const auto& c : cases) {
    EXPECT_EQ(send_path(c.scene, "a b/c"), c.send);
    EXPECT_EQ(recall_path(c.scene, "a b/c", "m?1"), c.recall);
  }
  // Every id position of each builder refuses the empty and dot segments.
  for (const char* bad : {"", ".", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(send_path(MessageScene::kGroup, bad).error().code, kErrBadRequest);
    EXPECT_EQ(recall_path(MessageScene::kGroup, bad, "m").error().code, kErrBadRequest);
    EXPECT_EQ(recall_path(MessageScene::kGroup, "g", bad).error().code, kErrBadRequest);
  }
}

TEST(ResolveSendTarget, MapsEachSceneAndRefusesNone) {
  EXPECT_EQ(resolve_send_target(UserTarget{"u"}), (SendTarget{MessageScene::kC2c, "u"}));
  EXPECT_EQ(resolve_send_target(GroupTarget{"g"}), (SendTarget{MessageScene::kGroup, "g"}));
  EXPECT_EQ(resolve_send_target(ChannelTarget{"gu", "ch", false}),
            (SendTarget{MessageScene::kChannel, "ch"}));
  EXPECT_EQ(resolve_send_target(ChannelTarget{"gu", "ch", true}),
            (SendTarget{MessageScene::kDirect, "gu"}));
  // resolve_send_target passes an empty openid through. Refusing it is left to path_segment when
  // the path is built.
  EXPECT_EQ(resolve_send_target(UserTarget{""}), (SendTarget{MessageScene::kC2c, ""}));
  EXPECT_EQ(resolve_send_target(Target{}).error(),
            framework_api_error(kErrBadRequest, "缺少发送目标"));
  // scene_text gives the log name of a scene.
  EXPECT_EQ(scene_text(MessageScene::kDirect), "direct");
}

// These cases trace reply_int and reply_text. "+12" gives 12, and "-9223372036854775808" still
// fits and gives INT64_MIN. Each of the following reads as 0: a date string, "17e3", "+", 1.5, the
// unsigned maximum, and 2^63 as text. A numeric id or ref_idx reads as empty text, and an array
// reply gives every default.
TEST(ParseSendResponse, ReadsIdTimestampAndRefIdx) {
  struct Case {
    json reply;
    SendResult want;
  } cases[] = {
      {{{"id", "m1"}, {"timestamp", 1700000000}, {"ext_info", {{"ref_idx", "R1"}}}},
       {"m1", 1700000000, "R1", "", false}},
      {{{"id", "m1"}, {"timestamp", "1700000000"}}, {"m1", 1700000000, "", "", false}},
      {{{"timestamp", "+12"}}, {"", 12, "", "", false}},
      {{{"timestamp", "-12"}}, {"", -12, "", "", false}},
      {{{"id", 5}, {"timestamp", "2024-01-01T00:00:00+08:00"}}, {"", 0, "", "", false}},
      {{{"timestamp", "17e3"}}, {"", 0, "", "", false}},
      {{{"timestamp", "+"}}, {"", 0, "", "", false}},
      {{{"timestamp", 1.5}}, {"", 0, "", "", false}},
      {{{"timestamp", 18446744073709551615ULL}}, {"", 0, "", "", false}},
      {{{"timestamp", "9223372036854775808"}}, {"", 0, "", "", false}},
      {{{"timestamp", "-9223372036854775808"}}, {"", INT64_MIN, "", "", false}},
      {{{"ext_info", {{"ref_idx", 3}}}}, {"", 0, "", "", false}},
      {json::array(), {"", 0, "", "", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_send_response(c.reply), c.want) << c.reply.dump();
}

// Every case sends the same group reply with msg_id m0 and seq 3, so the sent body is always the
// same. Only the way the reply is read changes.
TEST(SendMessageCall, PostsTheBodyAndReadsTheAnswer) {
  json audit = {
      {"code", 304023}, {"message", "审核中"}, {"data", {{"message_audit", {{"audit_id", "A1"}}}}}};
  // An integer code of 304023 or 304024 means an audit hold on both 200 and 400. The same code as
  // text is no hold: its 400 becomes a platform error coded by the status, because the body code
  // is not an integer.
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::expected<SendResult, std::uint32_t> want;  // or the platform error code
  } cases[] = {
      {"sent",
       ScriptedReply::json(
           200, {{"id", "m9"}, {"timestamp", "1700000001"}, {"ext_info", {{"ref_idx", "R"}}}}),
       SendResult{"m9", 1700000001, "R", "", false}},
      {"held for audit on 200", ScriptedReply::json(200, audit), SendResult{"", 0, "", "A1", true}},
      {"held for audit on 400", ScriptedReply::json(400, audit), SendResult{"", 0, "", "A1", true}},
      {"audit without id", ScriptedReply::json(200, {{"code", 304024}}),
       SendResult{"", 0, "", "", true}},
      {"audit code as text is an error", ScriptedReply::json(400, {{"code", "304023"}}),
       std::unexpected(400u)},
      {"refused", ScriptedReply::json(400, {{"code", 40034}, {"message", "bad"}}),
       std::unexpected(40034u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    p.fake.on("POST", "/v2/groups/g1/messages", c.reply);
    auto request = with(text_request("hello"), [](auto& r) { r.msg_id = "m0"; });
    // The target is given directly as a SendTarget, so no Target is resolved in this call.
    auto got = send_message_call(p.client(), kBot, {MessageScene::kGroup, "g1"}, request, 3);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << fmt_api_error(got.error());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().from_platform);
      EXPECT_EQ(got.error().code, c.want.error());
    }
    auto sent = p.fake.requests_to("POST", "/v2/groups/g1/messages");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json(),
              (json{{"msg_type", 0}, {"content", "hello"}, {"msg_id", "m0"}, {"msg_seq", 3}}));
    // The bot's access token goes out in the Authorization header after the "QQBot " prefix.
    EXPECT_EQ(sent[0].header("Authorization"), "QQBot tok1");
  }
}

// The platform takes a passive reply's msg_seq once for its msg_id and drops a repeat. Every other
// send would reach it twice if sent again after its kept connection closed unanswered: those go
// out at most once, and the call fails instead.
TEST(SendMessageCall, OnlyASendThePlatformTakesOnceIsSentAgainAfterItsConnectionClosed) {
  using Call = std::function<ApiResult<std::string>(const OpenApiClient&, const std::string&)>;
  // Returns a Call that sends a text whose content is the marker. Its arrivals can then be told
  // apart from the token request by their body.
  const auto send = [](MessageScene scene, std::string msg_id, std::string event_id,
                       MsgSeq seq) -> Call {
    return [=](const OpenApiClient& client, const std::string& marker) -> ApiResult<std::string> {
      auto request = with(text_request(marker), [&](auto& r) {
        r.msg_id = msg_id;
        r.event_id = event_id;
      });
      auto got = send_message_call(client, kBot, {scene, "t1"}, request, seq);
      if (!got) return std::unexpected(got.error());
      return got->message_id;
    };
  };
  struct Case {
    const char* name;
    Call call;
    bool sent_again;
  };
  // Only a c2c or group reply carrying both a msg_id and a msg_seq is expected to arrive twice.
  // Every other case must arrive once and fail.
  const std::vector<Case> cases = {
      {"a group reply with its msg_seq", send(MessageScene::kGroup, "m0", "", 2), true},
      {"a single-chat reply with its msg_seq", send(MessageScene::kC2c, "m0", "", 1), true},
      {"an active group send", send(MessageScene::kGroup, "", "", std::nullopt), false},
      {"a group reply without a msg_seq", send(MessageScene::kGroup, "m0", "", std::nullopt),
       false},
      {"a channel reply (no msg_seq there)", send(MessageScene::kChannel, "m0", "", 3), false},
      {"a reply to an event", send(MessageScene::kGroup, "", "e0", 4), false},
      {"a media upload",
       [](const OpenApiClient& client, const std::string& marker) -> ApiResult<std::string> {
         // file_data is the raw marker and travels Base64-encoded, which is why arrivals also
         // match base64_encode(marker).
         UploadMediaRequest request;
         request.bot_id = kBot;
         request.target = UserTarget{"u1"};
         request.file_type = 1;
         request.file_data = marker;
         auto got = media_upload_call(client, kBot, request);
         if (!got) return std::unexpected(got.error());
         return got->file_uuid;
       },
       false},
      {"a streamed reply's chunk",
       [](const OpenApiClient& client, const std::string& marker) -> ApiResult<std::string> {
         // A stream chunk has a msg_id but is still expected to go out only once.
         StreamSendMessageRequest request;
         request.bot_id = kBot;
         request.target = UserTarget{"u1"};
         request.content = marker;
         request.msg_id = "m0";
         auto got = stream_chunk_call(client, kBot, request, 1);
         if (!got) return std::unexpected(got.error());
         return got->message_id;
       },
       false},
  };
  // A single answer serves every request. access_token and expires_in satisfy the token fetch, and
  // id, timestamp, file_uuid, file_info and ttl satisfy whichever call is under test.
  const json answer = {
      {"access_token", "tok"}, {"expires_in", "7200"}, {"id", "m9"}, {"timestamp", "1700000001"},
      {"file_uuid", "f9"},     {"file_info", "i9"},    {"ttl", 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token request opens the connection; the send goes out on it, kept, and it closes.
    test::DropsEveryKeptConnection platform(answer.dump());
    // A manual clock keeps token timing independent of the real time.
    core::ManualClock clock{1'700'000'000'000};
    // Roomy limits in all three sets mean that only the dropped connection, never a timeout, can
    // fail a call.
    auto api =
        build_openapi_client({.api_base = platform.base_url(),
                              .sandbox_api_base = platform.base_url(),
                              .token_url = platform.base_url() + "/token"},
                             clock, test::kRoomyLimits, test::kRoomyLimits, test::kRoomyLimits);
    // The bot's credentials must be registered before a call can fetch its token.
    api.client->register_bot_credentials(kBot, BotCredentials{test::kSecret, false});
    const std::string marker = "marker-of-the-send";
    const auto got = c.call(*api.client, marker);

    std::size_t arrivals = 0;
    std::string seen;
    // seen collects every arrival for the failure message. Only bodies containing the marker, raw
    // or in Base64, are counted, so the token request is never counted.
    for (const auto& a : platform.arrived()) {
      seen += a.request_line + " " + a.body + "\n";
      if (a.body.find(marker) != std::string::npos ||
          a.body.find(core::base64_encode(marker)) != std::string::npos) {
        ++arrivals;
      }
    }
    // Two arrivals mean the send went out, its connection was dropped, and it was sent again and
    // answered. One arrival means the call failed rather than repeat.
    EXPECT_EQ(arrivals, c.sent_again ? 2u : 1u) << seen;
    if (c.sent_again) {
      ASSERT_TRUE(got.has_value()) << fmt_api_error(got.error());
      EXPECT_EQ(*got, "m9");
    } else {
      // A send that is not repeated fails as a transport error whose message contains
      // kNotSentAgainMessage.
      ASSERT_FALSE(got.has_value()) << "answered " << *got;
      EXPECT_EQ(got.error().code, kErrTransport);
      EXPECT_NE(got.error().message.find(kNotSentAgainMessage), std::string::npos)
          << got.error().message;
    }
  }
}

// The first two cases fail at the path. The third has both an empty id and no body, and it reports
// the missing body because the body is built first.
TEST(SendMessageCall, RefusesBadRequestsBeforeSending) {
  FakePlatform p;
  struct Case {
    SendTarget target;
    SendMessageRequest request;
    const char* message;
  } cases[] = {
      {{MessageScene::kC2c, ".."}, text_request("x"), "路径标识非法: \"..\""},
      {{MessageScene::kChannel, ""}, text_request("x"), "路径标识非法: \"\""},
      {{MessageScene::kC2c, ""}, SendMessageRequest{}, "缺少消息体"},  // body checked first
  };
  for (const auto& c : cases) {
    auto got = send_message_call(p.client(), kBot, c.target, c.request, std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), framework_api_error(kErrBadRequest, c.message));
  }
  // No refused send reached the platform.
  EXPECT_TRUE(p.fake.requests().empty());
}

}  // namespace
}  // namespace velkor::qqapi
