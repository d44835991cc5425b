/*
 * Tests for stream chunks, run against the fake platform. The first test covers the refusals made
 * before sending. The second covers how the body fills its defaults and picks one reply id. The
 * third checks the posted path and body and how the reply is read, including a platform error.
 */
#include "qqapi/stream.h"

#include <gtest/gtest.h>

#include "testing/qqapi_test_support.h"

namespace velkor::qqapi {
namespace {

using nlohmann::json;
using test::FakePlatform;
using test::kBot;
using test::ScriptedReply;

// Builds a valid first chunk for user "u1" with content "part". Callers then change one field at a
// time to reach the case under test.
StreamSendMessageRequest chunk(int index, std::string stream_id = "") {
  StreamSendMessageRequest r;
  r.target = UserTarget{"u1"};
  r.index = index;
  r.stream_msg_id = std::move(stream_id);
  r.content = "part";
  return r;
}

// Every case must fail with code 1004, and the fake must have seen no request at all. This shows
// that every check runs before anything is sent.
TEST(StreamChunk, RefusesBeforeSending) {
  auto group = chunk(0);
  group.target = GroupTarget{"g"};
  // If the id checks ran first, this case would fail with the stream id message instead of the
  // scene message.
  group.stream_msg_id = "s";  // the scene is checked before the ids
  auto none = chunk(0);
  none.target = Target{};
  auto dot = chunk(0);
  dot.target = UserTarget{"."};
  struct Case {
    StreamSendMessageRequest request;
    const char* message;
  } cases[] = {
      {none, "缺少发送目标"},
      {group, "流式分片仅支持单聊场景（官方限制）"},
      {chunk(0, "s1"), "首片不应携带 stream_msg_id"},
      {chunk(1), "续片缺少 stream_msg_id"},
      {dot, "路径标识非法: \".\""},
  };
  // A single fake is shared across the cases, because none of them should reach it.
  FakePlatform p;
  for (const auto& c : cases) {
    auto got = stream_chunk_call(p.client(), kBot, c.request, std::nullopt);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error(), framework_api_error(kErrBadRequest, c.message));
  }
  EXPECT_TRUE(p.fake.requests().empty());
}

// Covers the defaults for content_type, input_mode and input_state, and the precedence among
// is_wakeup, msg_id and event_id.
TEST(StreamChunk, BodyFillsDefaultsAndPicksOneReplyId) {
  auto first = chunk(0);
  auto custom = chunk(2, "s1");
  custom.content_type = "markdown";
  custom.input_mode = "replace";
  custom.input_state = 10;
  custom.msg_id = "m1";
  // Sets all three reply ids, so the expected body proves that is_wakeup alone wins.
  auto wakeup = chunk(0);
  wakeup.is_wakeup = true;
  wakeup.msg_id = "m1";
  wakeup.event_id = "e1";
  auto event = chunk(0);
  event.event_id = "e1";
  struct Case {
    const char* name;
    StreamSendMessageRequest request;
    // A seq of 4 only shows up as msg_seq in the case that also has a msg_id.
    MsgSeq seq;
    json want;
  } cases[] = {
      {"first chunk defaults",
       first,
       std::nullopt,
       {{"index", 0},
        {"content_type", "text"},
        {"content_raw", "part"},
        {"input_mode", "append"},
        {"input_state", 1}}},
      {"later chunk with reply",
       custom,
       4,
       {{"index", 2},
        {"content_type", "markdown"},
        {"content_raw", "part"},
        {"input_mode", "replace"},
        {"input_state", 10},
        {"stream_msg_id", "s1"},
        {"msg_id", "m1"},
        {"msg_seq", 4}}},
      {"wake-up carries no reply ids",
       wakeup,
       4,
       {{"index", 0},
        {"content_type", "text"},
        {"content_raw", "part"},
        {"input_mode", "append"},
        {"input_state", 1},
        {"is_wakeup", true}}},
      {"event reply",
       event,
       4,
       {{"index", 0},
        {"content_type", "text"},
        {"content_raw", "part"},
        {"input_mode", "append"},
        {"input_state", 1},
        {"event_id", "e1"}}},
  };
  for (const auto& c : cases) {
    // Names the failing case in the assertion output.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_stream_body(c.request, c.seq), c.want);
  }
}

// The second reply shows lenient reading. A numeric id becomes "", and the timestamps "17e3" and
// "x" become 0, while "+12345" reads as 12345.
TEST(StreamChunk, PostsToTheUserAndReadsTheReply) {
  struct Case {
    json reply;
    StreamResult want;
  } cases[] = {
      {{{"id", "sm1"}, {"timestamp", "+12345"}, {"remain_msg_len", 30}}, {"sm1", -3, 12345, 30}},
      {{{"id", 7}, {"timestamp", "17e3"}, {"remain_msg_len", "x"}}, {"", -3, 0, 0}},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case keeps the count of posted requests at exactly one.
    FakePlatform p;
    p.fake.on("POST", "/v2/users/u%3A1/stream_messages", ScriptedReply::json(200, c.reply));
    auto request = chunk(-3);  // a negative index passes both id checks
    request.target = UserTarget{"u:1"};
    auto got = stream_chunk_call(p.client(), kBot, request, std::nullopt);
    ASSERT_TRUE(got.has_value()) << fmt_api_error(got.error());
    EXPECT_EQ(*got, c.want);
    auto sent = p.fake.requests_to("POST", "/v2/users/u%3A1/stream_messages");
    ASSERT_EQ(sent.size(), 1u);
    // The posted body must equal build_stream_body's output for the same request.
    EXPECT_EQ(sent[0].json(), build_stream_body(request, std::nullopt));
  }

  // A platform error reply keeps its own code (40054) in the error returned.
  FakePlatform p;
  p.fake.on("POST", "/v2/users/u1/stream_messages",
            ScriptedReply::json(400, {{"code", 40054}, {"message", "no"}}));
  auto err = stream_chunk_call(p.client(), kBot, chunk(0), std::nullopt);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().code, 40054u);
}

}  // namespace
}  // namespace velkor::qqapi
