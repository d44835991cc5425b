/*
 * Tests the conversion of dispatch data into AppEvents, and the JSON readers and mention stripping
 * that conversion relies on. Most tests convert a JSON text through find_event_kind and
 * convert_event for bot "B" at ts 1234. Each result is compared as serialized bytes with an
 * AppEvent written in protobuf text form, so the presence of empty sub-messages is checked along
 * with the values. A parameterised suite covers every event type; separate tests cover the list
 * limits and their WARN lines, memory use on a maximal frame, kind-name matching, number reading,
 * first_string_field, sender roles, self-mention stripping, the interaction target order and
 * event_target.
 */
#include "pipeline/convert.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "gateway/payload.h"
#include "pipeline/mentions.h"
#include "testing/log_capture.h"
#include "testing/memory_cap.h"

namespace velkor::pipeline {
namespace {

namespace v2 = ::velkor::app::v2;

v2::AppEvent parse_text(const std::string& text) {
  v2::AppEvent event;
  // A text that fails to parse is reported with the text itself, and the event is still returned
  // so that the caller's comparison runs.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &event)) << text;
  return event;
}

// Wire bytes tell a present empty message (such as an empty sender) from an absent one.
void expect_same_event(const v2::AppEvent& got, const v2::AppEvent& want) {
  // On a mismatch both events are printed in debug form, which is easier to read than the bytes
  // that were compared.
  EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString()) << "got:\n"
                                                               << got.DebugString() << "want:\n"
                                                               << want.DebugString();
}

// The event converted for bot "B" at 1234; nothing when `t` is not a known event type.
std::optional<v2::AppEvent> convert(const std::string& t, const std::string& data,
                                    std::string_view id = "E1") {
  // An unknown type name gives nullopt, and the callers turn that into an assertion failure naming
  // the type.
  const auto kind = find_event_kind(t);
  if (!kind) return std::nullopt;
  return convert_event(*kind, "B", id, Json::parse(data), 1234);
}

struct EventCase {
  const char* name;
  const char* t;
  const char* data;
  const char* want;  // text form of the AppEvent, without id and ts
};

class ConvertEventTest : public ::testing::TestWithParam<EventCase> {};

TEST_P(ConvertEventTest, FillsThePayloadOfTheType) {
  const auto& c = GetParam();
  const auto got = convert(c.t, c.data);
  ASSERT_TRUE(got) << c.t;
  // The id and ts that convert() always passes are prefixed here, so each case lists only its type
  // and payload.
  expect_same_event(*got, parse_text(std::string("id: \"E1\" ts: 1234 ") + c.want));
}

// Besides one case per type, these cover the fallbacks. In GroupAt, member_openid wins over id,
// roles ["4"] gives owner and " <@!B1> hi " becomes "hi". A group_openid of 123 is not a string
// and stays unset. The c2c case keeps its tag, passes over an empty user_openid and drops a height
// of 1.5 and a size of "100". Type 4294967307 keeps 11. AT_MESSAGE_CREATE maps to the channel at
// kind. apply_at "+7" reads as 7. "bot":"true" is not JSON true.
const EventCase kEventCases[] = {
    {"GroupAt", "GROUP_AT_MESSAGE_CREATE",
     R"({"id":"M1","group_openid":"G1","content":" <@!B1> hi ",
         "author":{"member_openid":"U1","id":"X","roles":["4"],"bot":false},
         "mentions":[{"id":"B1","is_you":true}],
         "attachments":[{"content_type":"image/png","filename":"a.png","height":10,"width":20,
                         "size":300,"url":"https://u/a.png"}]})",
     R"(type: GROUP_AT_MESSAGE_CREATE group_message_event {
          bot_id: "B" message_id: "M1" group_openid: "G1"
          sender { id: "U1" role: "owner" } content: "hi"
          attachments { content_type: "image/png" filename: "a.png" height: 10 width: 20
                        size: 300 url: "https://u/a.png" }
          at_bot: true })"},
    {"GroupPlainMentioningTheBot", "GROUP_MESSAGE_CREATE",
     R"({"id":"M2","group_openid":"G1","content":"x","mentions":[{"bot":true}]})",
     R"(type: GROUP_MESSAGE_CREATE group_message_event {
          bot_id: "B" message_id: "M2" group_openid: "G1" sender {} content: "x" at_bot: true })"},
    {"GroupPlainWithoutMentions", "GROUP_MESSAGE_CREATE",
     R"({"id":"M3","group_openid":123,"content":"y","mentions":[]})",
     R"(type: GROUP_MESSAGE_CREATE group_message_event {
          bot_id: "B" message_id: "M3" sender {} content: "y" })"},
    {"C2cKeepsTagsAndSkipsEmptyOpenid", "C2C_MESSAGE_CREATE",
     R"({"id":"M4","content":"<@!B1> hi","author":{"user_openid":"","id":"U1"},
         "mentions":[{"id":"B1","is_you":true}],"attachments":[{"voice_wav_url":"w",
         "asr_refer_text":"t","height":1.5,"size":"100"}]})",
     R"(type: C2C_MESSAGE_CREATE c2c_message_event {
          bot_id: "B" message_id: "M4" user_openid: "U1" content: "<@!B1> hi"
          attachments { voice_wav_url: "w" asr_refer_text: "t" } })"},
    {"ChannelAt", "AT_MESSAGE_CREATE",
     R"({"id":"M5","guild_id":"GU","channel_id":"CH","content":"<@!B1> ping",
         "author":{"id":"U5","roles":["2"],"bot":true},"mentions":[{"id":"B1","bot":true}]})",
     R"(type: CHANNEL_AT_MESSAGE_CREATE channel_message_event {
          bot_id: "B" message_id: "M5" guild_id: "GU" channel_id: "CH"
          sender { id: "U5" role: "admin" bot: true } content: "ping" })"},
    {"ChannelPlain", "MESSAGE_CREATE",
     R"({"id":"M6","channel_id":"CH","author":{"user_openid":"U6","role":"r"}})",
     R"(type: CHANNEL_MESSAGE_CREATE channel_message_event {
          bot_id: "B" message_id: "M6" channel_id: "CH" sender { id: "U6" role: "r" } })"},
    {"Direct", "DIRECT_MESSAGE_CREATE", R"({"id":"M7","guild_id":"GU","content":"dm"})",
     R"(type: DIRECT_MESSAGE_CREATE channel_message_event {
          bot_id: "B" message_id: "M7" guild_id: "GU" sender {} content: "dm" direct: true })"},
    {"Interaction", "INTERACTION_CREATE",
     R"({"id":"I1","type":11,"scene":"group","group_openid":"G1","user_openid":"U1",
         "data":{"resolved":{"button_id":"b1","message_id":"M1"}}})",
     R"(type: INTERACTION_CREATE interaction_event {
          bot_id: "B" interaction_id: "I1" type: 11 group_openid: "G1"
          button_data: "b1" message_id: "M1" })"},
    {"InteractionTypeKeepsLow32Bits", "INTERACTION_CREATE",
     R"({"id":"I2","type":4294967307,"user_openid":"U1",
         "data":{"resolved":{"button_data":"","feature_id":"f"}}})",
     R"(type: INTERACTION_CREATE interaction_event {
          bot_id: "B" interaction_id: "I2" type: 11 user_openid: "U1" button_data: "f" })"},
    {"FriendAdd", "FRIEND_ADD", R"({"openid":"U1","scene":"s"})",
     R"(type: FRIEND_ADD c2c_notice_event { bot_id: "B" user_openid: "U1" scene: "s" })"},
    {"FriendDel", "FRIEND_DEL", R"({"user_openid":"U1","openid":"U2"})",
     R"(type: FRIEND_DEL c2c_notice_event { bot_id: "B" user_openid: "U1" })"},
    {"C2cMsgReceive", "C2C_MSG_RECEIVE", R"({"openid":"U3"})",
     R"(type: C2C_MSG_RECEIVE c2c_notice_event { bot_id: "B" user_openid: "U3" })"},
    {"C2cMsgReject", "C2C_MSG_REJECT", R"({})",
     R"(type: C2C_MSG_REJECT c2c_notice_event { bot_id: "B" })"},
    {"GroupAddRobot", "GROUP_ADD_ROBOT", R"({"group_openid":"G1","op_member_openid":"O1"})",
     R"(type: GROUP_ADD_ROBOT group_notice_event {
          bot_id: "B" group_openid: "G1" op_member_openid: "O1" })"},
    {"GroupDelRobot", "GROUP_DEL_ROBOT", R"({"group_openid":"G1","operator_openid":"O2"})",
     R"(type: GROUP_DEL_ROBOT group_notice_event {
          bot_id: "B" group_openid: "G1" op_member_openid: "O2" })"},
    {"GroupMsgReceive", "GROUP_MSG_RECEIVE", R"({"group_openid":"G1"})",
     R"(type: GROUP_MSG_RECEIVE group_notice_event { bot_id: "B" group_openid: "G1" })"},
    {"GroupMsgReject", "GROUP_MSG_REJECT", R"({"group_openid":"G1"})",
     R"(type: GROUP_MSG_REJECT group_notice_event { bot_id: "B" group_openid: "G1" })"},
    {"GroupMemberAdd", "GROUP_MEMBER_ADD", R"({"group_openid":"G1","member_openid":"U9"})",
     R"(type: GROUP_MEMBER_ADD group_notice_event {
          bot_id: "B" group_openid: "G1" member_openid: "U9" })"},
    {"GroupMemberRemove", "GROUP_MEMBER_REMOVE", R"({"group_openid":"G1"})",
     R"(type: GROUP_MEMBER_REMOVE group_notice_event { bot_id: "B" group_openid: "G1" })"},
    {"AuditPassWithDigitTime", "MESSAGE_AUDIT_PASS",
     R"({"audit_id":"A1","message_id":"M9","audit_time":"1700000000"})",
     R"(type: MESSAGE_AUDIT_PASS message_audit_event {
          bot_id: "B" audit_id: "A1" message_id: "M9" audit_time: 1700000000 })"},
    {"AuditRejectWithNumberTime", "MESSAGE_AUDIT_REJECT",
     R"({"audit_id":"A2","audit_time":1700000000})",
     R"(type: MESSAGE_AUDIT_REJECT message_audit_event {
          bot_id: "B" audit_id: "A2" audit_time: 1700000000 })"},
    {"JoinRequest", "GROUP_JOIN_REQUEST",
     R"({"group_openid":"G1","join_request_id":"J1","member_openid":"U1","username":"n",
         "union_openid":"UN","risk_tips":"r","apply_at":"+7","apply_source":"s",
         "invited_by":"I","bot":true,
         "verify_info":{"method":"m","verify_message":"v",
                        "review_qa_list":[{"question":"q1","answer":"a1"},{"answer":"a2"}]},
         "auto_approved":{"strategy_id":"S1"}})",
     R"(type: GROUP_JOIN_REQUEST group_join_request_event {
          bot_id: "B" group_openid: "G1" join_request_id: "J1" member_openid: "U1"
          username: "n" union_openid: "UN" risk_tips: "r" apply_at: 7 apply_source: "s"
          invited_by: "I" bot: true method: "m" verify_message: "v"
          review_qa_list { question: "q1" answer: "a1" } review_qa_list { answer: "a2" }
          strategy_id: "S1" })"},
    {"JoinRequestWithoutVerifyInfo", "GROUP_JOIN_REQUEST",
     R"({"group_openid":"G1","auto_approved":true,"bot":"true"})",
     R"(type: GROUP_JOIN_REQUEST group_join_request_event { bot_id: "B" group_openid: "G1" })"},
};

// Each case is named by its name member, which gtest requires to hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(EveryType, ConvertEventTest, ::testing::ValuesIn(kEventCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConvertEvent, KeepsAnEmptyIdAndFillsEmptyFieldsForNonObjectData) {
  // Array data, not an object, still yields the group payload with every field empty and an empty
  // dispatch id; at_bot comes from the kind alone.
  const auto got = convert("GROUP_AT_MESSAGE_CREATE", "[1,2]", "");
  ASSERT_TRUE(got);
  expect_same_event(*got, parse_text(R"(type: GROUP_AT_MESSAGE_CREATE ts: 1234
      group_message_event { bot_id: "B" sender {} at_bot: true })"));
  // has_sender is checked on its own so that the present but empty sender is stated outright, not
  // only through the bytes.
  EXPECT_TRUE(got->group_message_event().has_sender());
}

// Lists longer than the platform ever sends: the first elements are converted, the rest left
// out and said once at WARN with the count.
TEST(ConvertEvent, ListsPastTheirLimitKeepTheirFirstElementsAndAreSaidOnce) {
  // The cases are 0, exactly 100, 101 and 2000 elements, and only the last two go over the limit
  // of 100.
  struct Case {
    const char* name;
    std::size_t elements;
    bool said;
  } cases[] = {
      {"none", 0, false},
      {"at the limit", kMaxAttachments, false},
      {"one over", kMaxAttachments + 1, true},
      {"far over", 20 * kMaxAttachments, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json items = Json::array();
    for (std::size_t i = 0; i < c.elements; ++i) items.push_back({{"url", std::to_string(i)}});
    // A new capture is made in each iteration, so warned holds only the lines of this case.
    test::LogCapture logs(log::Level::kWarn);

    // The same items feed both the attachments of a c2c message and convert_review_qa directly.
    // The elements have only a url, so the review answers come out empty but are still counted and
    // cut.
    const auto event = convert("C2C_MESSAGE_CREATE", Json{{"attachments", items}}.dump());
    const auto qa = convert_review_qa(items);

    ASSERT_TRUE(event);
    const auto& attachments = event->c2c_message_event().attachments();
    ASSERT_EQ(static_cast<std::size_t>(attachments.size()),
              std::min(c.elements, kMaxAttachments));
    if (!attachments.empty()) {
      // Element i has url i, so the last kept attachment has url "99" whenever 100 or more are
      // kept.
      EXPECT_EQ(attachments.rbegin()->url(), std::to_string(attachments.size() - 1));
    }
    EXPECT_EQ(static_cast<std::size_t>(qa.size()), std::min(c.elements, kMaxReviewQa));
    const auto warned = logs.starting_with("事件中的");
    // One WARN comes from the attachments and one from the review answers, in that order. The
    // first carries, for example, count 101 and kept 100 in the "one over" case.
    ASSERT_EQ(warned.size(), c.said ? 2u : 0u) << "the attachments and the review answers";
    if (c.said) {
      EXPECT_EQ(test::field_of(warned[0], "count"), std::to_string(c.elements));
      EXPECT_EQ(test::field_of(warned[0], "kept"), std::to_string(kMaxAttachments));
    }
  }
}

// A frame as large as the connection reads, whose attachments are as many tiny elements as fit,
// costs little more than its parse: the JSON value of each two-byte element takes 16 bytes,
// so the parse alone needs 16 to 24 times the frame; converting one Attachment per element
// took over 100 times.
TEST(ConvertEvent, AFrameOfTinyAttachmentsCostsLittleMoreThanItsParse) {
  // The head opens a C2C message dispatch whose attachments array starts with a single 0; each
  // ",0" adds one more two-byte element that is not an object.
  const std::string head =
      R"({"op":0,"s":1,"t":"C2C_MESSAGE_CREATE","d":{"id":"m","author":{"user_openid":"u"},)"
      R"("content":"hi","attachments":[0)";
  std::string frame = head;
  while (frame.size() + 2 + 3 <= gateway::kMaxFrameBytes) frame += ",0";
  frame += "]}}";
  ASSERT_LE(frame.size(), gateway::kMaxFrameBytes);

  // The budget of 32 times the frame leaves little above the parse's 16 to 24 times. Logs made
  // meanwhile go to a capture at ERROR level, below which the WARN for the cut list falls.
  EXPECT_TRUE(test::runs_within(32 * gateway::kMaxFrameBytes, [&] {
    test::LogCapture quiet(log::Level::kError);
    const auto payload = gateway::parse_raw_payload(frame);
    if (!payload) return false;
    const auto event =
        convert_event(*find_event_kind("C2C_MESSAGE_CREATE"), "B", "E1", payload->d, 1234);
    // Integer elements still each give one empty Attachment, so exactly kMaxAttachments are kept;
    // serializing makes sure the whole event is built within the budget.
    return !event.SerializeAsString().empty() &&
           event.c2c_message_event().attachments_size() == static_cast<int>(kMaxAttachments);
  })) << "a frame of " << frame.size() << " bytes took more than 32 times its size to convert";
}

// Only the exact upper-case name matches; lower case, a trailing space, an unknown name, the empty
// name and READY give nothing.
TEST(EventKind, MatchesWholeCaseSensitiveNames) {
  EXPECT_TRUE(find_event_kind("MESSAGE_CREATE"));
  for (const auto* t : {"message_create", "MESSAGE_CREATE ", "FOO", "", "READY"}) {
    EXPECT_FALSE(find_event_kind(t)) << t;
  }
}

struct NumberCase {
  const char* member_json;
  std::int64_t integer;    // integer_of
  std::int64_t or_digits;  // integer_or_digits_of
};

// integer_of accepts only JSON integers that fit in int64, so 2^63 and 1.5 give 0.
// integer_or_digits_of also reads a text of digits with at most one sign, down to INT64_MIN. It
// gives 0 on overflow, for a lone sign, for an empty text, for stray characters, for two signs and
// for a leading space.
TEST(JsonRead, IntegersAndDigitTexts) {
  const NumberCase cases[] = {
      {"1700000000", 1700000000, 1700000000},
      {"-5", -5, -5},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", 0, 0},
      {"1.5", 0, 0},
      {"true", 0, 0},
      {"null", 0, 0},
      {R"("1700000000")", 0, 1700000000},
      {R"("+7")", 0, 7},
      {R"("-5")", 0, -5},
      {R"("-9223372036854775808")", 0, INT64_MIN},
      {R"("9223372036854775808")", 0, 0},
      {R"("+")", 0, 0},
      {R"("-")", 0, 0},
      {R"("")", 0, 0},
      {R"("12a")", 0, 0},
      {R"("+-5")", 0, 0},
      {R"(" 5")", 0, 0},
  };
  for (const auto& c : cases) {
    const auto d = Json::parse(std::string(R"({"k":)") + c.member_json + "}");
    EXPECT_EQ(integer_of(d, "k"), c.integer) << c.member_json;
    EXPECT_EQ(integer_or_digits_of(d, "k"), c.or_digits) << c.member_json;
  }
  // A missing key also gives 0.
  EXPECT_EQ(integer_or_digits_of(Json::parse(R"({"j":1})"), "k"), 0);
}

TEST(JsonRead, FirstStringFieldPassesOverEmptyAndOtherTypes) {
  const auto d = Json::parse(R"({"a":"","b":5,"c":"C","d":"D"})");
  // Here "a" is empty and "b" is a number, so both are passed over and "C" wins before the later
  // "D".
  EXPECT_EQ(first_string_field(d, {"a", "b", "c", "d"}), "C");
  EXPECT_EQ(first_string_field(d, {"a", "b", "x"}), "");
  // Data that is not an object gives empty, even when the key appears as an element of it.
  EXPECT_EQ(first_string_field(Json::parse(R"(["c"])"), {"c"}), "");
}

TEST(ExtractSender, RoleRules) {
  // Only a one-byte first role maps to a name. A role of "roles" given as a text, with no "role"
  // member, gives empty.
  const struct {
    const char* author;
    const char* role;
  } cases[] = {
      {R"({"roles":["2"],"role":"r"})", "admin"},
      {R"({"roles":["4","2"],"role":"r"})", "owner"},
      {R"({"roles":["11"],"role":"r"})", "r"},
      {R"({"roles":["5"],"role":"r"})", "r"},
      {R"({"roles":[],"role":"r"})", "r"},
      {R"({"roles":[2],"role":"r"})", "r"},
      {R"({"roles":"2"})", ""},
  };
  for (const auto& c : cases) {
    const auto d = Json{{"author", Json::parse(c.author)}};
    EXPECT_EQ(extract_sender(d, {"id"}).role(), c.role) << c.author;
  }
  const auto none = extract_sender(Json::object(), {"id"});
  EXPECT_EQ(none.id(), "");
  EXPECT_EQ(none.role(), "");
  EXPECT_FALSE(none.bot());
  // bot needs JSON true; the author's text "true" reads as false.
  EXPECT_FALSE(extract_sender(Json::parse(R"({"author":{"bot":"true"}})"), {"id"}).bot());
}

TEST(StripSelfMentions, Table) {
  const auto self = R"({"mentions":[{"id":"B1","is_you":true}]})";
  // As these cases show, a tag at either end of the content goes whatever id it holds, with the
  // surrounding whitespace trimmed, including full-width and no-break spaces. A tag inside the
  // content goes only for ids of mentions marked is_you or bot, member_openid included, and it
  // leaves one space behind, so "hi <@!B1> there" gives "hi   there".
  const struct {
    const char* content;
    const char* data;
    const char* want;
  } cases[] = {
      {"<@!B1> hello", self, "hello"},
      {"hi <@!B1> there", self, "hi   there"},
      {"<@!U2> hello", "{}", "hello"},
      {"<QQBot-At-User id='U2'/> <@U3> hi", "{}", "hi"},
      {"<@!U2 hello", "{}", "<@!U2 hello"},
      {"hi <@!B1> x", R"({"mentions":[{"id":"B1","is_you":false,"bot":false}]})", "hi <@!B1> x"},
      {"a <@B1> b <qqbot-at-user id=\"B1\" /> c <qqbot-at-user id=\"B1\"/> d", self,
       "a   b   c   d"},
      {"a <qqbot-at-user id='B1' /> b <qqbot-at-user id='B1'/> c", self, "a   b   c"},
      {"x <@!M1> y <@!B1>", R"({"mentions":[{"id":"B1","member_openid":"M1","bot":true}]})",
       "x   y"},
      {"\u3000 <@!U9>\u00a0 text \u2003", "{}", "text"},
      {"<", "{}", "<"},
      {"  <@!U1>", "{}", ""},
      {"<@!U1>>rest", "{}", ">rest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_self_mentions(c.content, Json::parse(c.data)), c.want) << c.content;
  }
}

// Ids that hold a space or angle brackets take one pass over the text per tag; past a bound
// linear in the content, the remaining tags stay, so many of them over a long text cannot hold
// the events thread.
TEST(StripSelfMentions, OddIdsAreRemovedWithinABoundLinearInTheContent) {
  const std::string filler(std::size_t{1} << 20, 'x');  // 1 MiB: the bound is 24 such passes
  Json mentions = Json::array();
  for (int i = 0; i < 100; ++i) {
    mentions.push_back({{"id", "b " + std::to_string(i)}, {"is_you", true}});
  }
  const Json d = {{"mentions", mentions}};
  // Six tags per id: the first id's six passes are within the bound, the 100th id's are not.
  const std::string content = "<@b 0> " + filler + " <@!b 99>";
  // The tag for "b 0" is within the pass bound and goes. The one for "b 99" is past it and stays,
  // so the result is the filler plus " <@!b 99>", 9 bytes more.
  const std::string got = strip_self_mentions(content, d);
  EXPECT_FALSE(got.starts_with("<@b 0>")) << got.substr(0, 40);
  EXPECT_TRUE(got.ends_with(" <@!b 99>"))
      << got.substr(got.size() - std::min<std::size_t>(got.size(), 40));
  EXPECT_EQ(got.size(), filler.size() + 9)
      << "the filler and the last tag should be all that is left";

  // Few odd ids over a short text: every tag goes, as for plain ids.
  EXPECT_EQ(strip_self_mentions("<@!a b> hi <a>",
                                Json::parse(R"({"mentions":[{"id":"a b","bot":true}]})")),
            "hi <a>");
}

// Expected targets, in order: scene c2c picks the user even when it is empty; a lone user picks
// the user; a user with a group picks the group; scene group picks the group over a present
// channel; a user with a channel picks the channel; empty data picks an empty channel. The chosen
// member appears in the expected text even when empty, because the member that is set is
// serialized.
TEST(InteractionTarget, RuleOrder) {
  const struct {
    const char* data;
    const char* want_target_field;  // text form of the chosen member
  } cases[] = {
      {R"({"scene":"c2c","group_openid":"G"})", R"(user_openid: "")"},
      {R"({"user_openid":"U"})", R"(user_openid: "U")"},
      {R"({"user_openid":"U","group_openid":"G"})", R"(group_openid: "G")"},
      {R"({"scene":"group","channel_id":"C"})", R"(group_openid: "")"},
      {R"({"user_openid":"U","channel_id":"C"})", R"(channel_id: "C")"},
      {R"({})", R"(channel_id: "")"},
  };
  for (const auto& c : cases) {
    const auto got = convert("INTERACTION_CREATE", c.data);
    ASSERT_TRUE(got);
    const auto want = parse_text(std::string(R"(id: "E1" ts: 1234 type: INTERACTION_CREATE
        interaction_event { bot_id: "B" )") +
                                 c.want_target_field + " }");
    expect_same_event(*got, want);
  }
}

// A direct message reports its guild rather than its channel, and an audit result reports nothing.
TEST(EventTarget, PerPayload) {
  const struct {
    const char* t;
    const char* data;
    const char* target;
  } cases[] = {
      {"C2C_MESSAGE_CREATE", R"({"author":{"user_openid":"U"}})", "U"},
      {"GROUP_MESSAGE_CREATE", R"({"group_openid":"G"})", "G"},
      {"AT_MESSAGE_CREATE", R"({"channel_id":"C","guild_id":"GU"})", "C"},
      {"DIRECT_MESSAGE_CREATE", R"({"channel_id":"C","guild_id":"GU"})", "GU"},
      {"INTERACTION_CREATE", R"({"scene":"group","group_openid":"G"})", "G"},
      {"FRIEND_ADD", R"({"openid":"U"})", "U"},
      {"GROUP_MEMBER_ADD", R"({"group_openid":"G"})", "G"},
      {"GROUP_JOIN_REQUEST", R"({"group_openid":"G"})", "G"},
      {"MESSAGE_AUDIT_PASS", R"({"audit_id":"A","message_id":"M"})", ""},
  };
  for (const auto& c : cases) {
    const auto got = convert(c.t, c.data);
    ASSERT_TRUE(got) << c.t;
    EXPECT_EQ(event_target(*got), c.target) << c.t;
  }
}

}  // namespace
}  // namespace velkor::pipeline
