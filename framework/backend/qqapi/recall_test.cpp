/*
 * Tests recall_call against a fake platform. They cover the path and query for each scene,
 * refusals that leave the platform untouched, and how a platform refusal is reported.
 */
#include "qqapi/recall.h"

#include <gtest/gtest.h>

#include "testing/qqapi_test_support.h"

namespace velkor::qqapi {
namespace {

using test::FakePlatform;
using test::kBot;
using test::ScriptedReply;

// The fake matches on the path alone, so the query is checked on its own. Channel and direct
// recalls must carry hidetip=false, and the others no query. A 204 with an empty body counts as
// success.
TEST(Recall, DeletesTheMessageOfEachScene) {
  struct Case {
    Target target;
    const char* path;
    const char* query;
  } cases[] = {
      {UserTarget{"u1"}, "/v2/users/u1/messages/m1", ""},
      {GroupTarget{"g1"}, "/v2/groups/g1/messages/m1", ""},
      {ChannelTarget{"gu", "c1", false}, "/channels/c1/messages/m1", "hidetip=false"},
      {ChannelTarget{"gu", "c1", true}, "/dms/gu/messages/m1", "hidetip=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FakePlatform p;
    p.fake.on("DELETE", c.path, {204, {}, "", {}});
    // The request's own bot_id "ignored" plays no part: the call uses the bot passed as an
    // argument.
    auto got = recall_call(p.client(), kBot, {"ignored", c.target, "m1"});
    ASSERT_TRUE(got.has_value()) << fmt_api_error(got.error());
    auto sent = p.fake.requests_to("DELETE", c.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].query, c.query);
    EXPECT_TRUE(sent[0].body.empty());
  }
}

// The last refusal case shows that an empty user openid passes resolve_send_target and is refused
// only when path_segment builds the path.
TEST(Recall, RefusesOrReportsFailures) {
  FakePlatform p;
  struct Case {
    RecallMessageRequest request;
    const char* message;
  } cases[] = {
      {{kBot, Target{}, ""}, "缺少 message_id"},  // before the target is looked at
      {{kBot, Target{}, "m1"}, "缺少发送目标"},
      {{kBot, GroupTarget{"g1"}, ".."}, "路径标识非法: \"..\""},
      {{kBot, UserTarget{""}, "m1"}, "路径标识非法: \"\""},
  };
  for (const auto& c : cases) {
    auto got = recall_call(p.client(), kBot, c.request);
    ASSERT_FALSE(got.has_value()) << c.message;
    EXPECT_EQ(got.error(), framework_api_error(kErrBadRequest, c.message));
  }
  // No refusal produced a request.
  EXPECT_TRUE(p.fake.requests().empty());

  // The 404 body's code, message and trace_id all reach the formatted platform error.
  p.fake.on("DELETE", "/v2/groups/g1/messages/m1",
            ScriptedReply::json(404, {{"code", 40034006}, {"message", "gone"}, {"trace_id", "t"}}));
  auto err = recall_call(p.client(), kBot, {kBot, GroupTarget{"g1"}, "m1"});
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(fmt_api_error(err.error()), "平台错误 code=40034006: gone (trace_id=t)");
}

}  // namespace
}  // namespace velkor::qqapi
