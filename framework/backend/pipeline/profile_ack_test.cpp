/*
 * Runs the profile helpers against a scripted platform and a temporary store on a manual clock,
 * reading back the stored JSON and its update time to tell a write from a skipped one. The ack
 * tests check the PUT sent for an interaction, and that each failure gives exactly one warning and
 * no retry.
 */
#include <gtest/gtest.h>

#include <string>

#include "pipeline/ack.h"
#include "pipeline/profile.h"
#include "store/settings.h"
#include "testing/pipeline_test_support.h"

namespace velkor::pipeline {
namespace {

using velkor::test::ScriptedReply;
using namespace velkor::test;

// Each test gets one platform fake, a clock starting at 1000 and a store that stamps its writes
// with that clock.
class ProfileTest : public ::testing::Test {
 protected:
  std::optional<std::string> stored() { return store::get_setting(*db.store, "bot.profile.B"); }
  // Reads the update time straight from the table, since get_setting returns only the value.
  std::string updated_at() {
    return test::query_column(
        *db.store, "SELECT updated_at FROM framework_config WHERE key = 'bot.profile.B'");
  }

  PipelinePlatform platform;
  core::ManualClock clock{1000};
  TempStore db{clock};
};

TEST_F(ProfileTest, ReplyNamesAreStoredAndARepeatWritesNothing) {
  platform.fake.on("GET", "/users/@me",
                   ScriptedReply::json(200, {{"username", "Bot"}, {"avatar", "a.png"}}));
  fetch_bot_profile(*platform.client, *db.store, "B", "R");
  EXPECT_EQ(stored(), R"({"avatar":"a.png","username":"Bot"})");
  EXPECT_EQ(updated_at(), "1000");

  // The second reply is the same, so the JSON matches byte for byte and the time stays at 1000
  // even though the clock moved and the READY name is now empty.
  clock.set(2000);
  fetch_bot_profile(*platform.client, *db.store, "B", "");
  EXPECT_EQ(updated_at(), "1000");
  const auto requests = platform.fake.requests_to("GET", "/users/@me");
  ASSERT_EQ(requests.size(), 2u);
  // Both calls reached the platform, each with the bot's token under the QQBot scheme.
  EXPECT_EQ(requests[0].header("Authorization"), "QQBot tok");
}

TEST_F(ProfileTest, ReadyNameFillsInForAMissingOrEmptyUsername) {
  // Non-string fields count as absent. The last case has no username, no READY name and no avatar,
  // so nothing is written.
  const struct {
    nlohmann::json reply;
    const char* ready;
    std::optional<std::string> want;
  } cases[] = {
      {{{"avatar", "a.png"}}, "R", R"({"avatar":"a.png","username":"R"})"},
      {{{"avatar", ""}, {"username", ""}}, "R", R"({"avatar":"","username":"R"})"},
      {{{"avatar", 5}, {"username", 7}}, "R", R"({"avatar":"","username":"R"})"},
      {{{"avatar", "a"}}, "", R"({"avatar":"a","username":""})"},
      {nlohmann::json::object(), "", std::nullopt},
  };
  for (const auto& c : cases) {
    PipelinePlatform fresh;
    TempStore fresh_db;
    fresh.fake.on("GET", "/users/@me", ScriptedReply::json(200, c.reply));
    fetch_bot_profile(*fresh.client, *fresh_db.store, "B", c.ready);
    EXPECT_EQ(store::get_setting(*fresh_db.store, "bot.profile.B"), c.want) << c.reply.dump();
  }
}

TEST_F(ProfileTest, FailedRequestKeepsTheReadyNameOnly) {
  platform.fake.on("GET", "/users/@me",
                   ScriptedReply::json(500, {{"code", 500}, {"message", "down"}}));
  // With the request failing and an empty READY name, both fields are empty and nothing is stored.
  fetch_bot_profile(*platform.client, *db.store, "B", "");
  EXPECT_EQ(stored(), std::nullopt);
  fetch_bot_profile(*platform.client, *db.store, "B", "R");
  EXPECT_EQ(stored(), R"({"avatar":"","username":"R"})");
  // An unregistered bot fails before any request and behaves the same.
  fetch_bot_profile(*platform.client, *db.store, "other", "O");
  EXPECT_EQ(store::get_setting(*db.store, "bot.profile.other"), R"({"avatar":"","username":"O"})");
}

TEST_F(ProfileTest, ChangedProfileReplacesTheStoredOne) {
  save_bot_profile(*db.store, "B", "Old", "o.png");
  clock.set(5000);
  // Only the username differs, so the write happens and the update time moves to 5000.
  save_bot_profile(*db.store, "B", "New", "o.png");
  EXPECT_EQ(stored(), R"({"avatar":"o.png","username":"New"})");
  EXPECT_EQ(updated_at(), "5000");
}

TEST(AckInteraction, PutsCodeZeroToThePercentEncodedPath) {
  PipelinePlatform platform;
  LogCapture logs;
  platform.fake.on("PUT", "/interactions/I%2F1", ScriptedReply::json(200, {}));
  // The slash in the id is percent-encoded, so the id stays a single path segment.
  ack_interaction(*platform.client, "B", "I/1");
  const auto requests = platform.fake.requests_to("PUT", "/interactions/I%2F1");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"code":0})");
  EXPECT_TRUE(logs.starting_with("互动自动 ACK 失败").empty());
}

TEST(AckInteraction, EveryFailureGivesOneWarningAndNoRetry) {
  // Bad ids are refused before any request is sent. A platform refusal is sent once and not
  // repeated.
  const struct {
    const char* name;
    const char* interaction;
    const char* message;
    std::size_t requests;
  } cases[] = {
      {"empty id", "", "互动自动 ACK 失败: 框架错误 code=1004: 缺少 interaction_id (trace_id=)", 0},
      {"dot-dot id", "..",
       "互动自动 ACK 失败: 框架错误 code=1004: 路径标识非法: \"..\" (trace_id=)", 0},
      {"platform refusal", "I1", "互动自动 ACK 失败: 平台错误 code=11255: bad (trace_id=t9)", 1},
  };
  for (const auto& c : cases) {
    PipelinePlatform platform;
    platform.fake.on(
        "PUT", "/interactions/I1",
        ScriptedReply::json(400, {{"code", 11255}, {"message", "bad"}, {"trace_id", "t9"}}));
    LogCapture logs;
    ack_interaction(*platform.client, "B", c.interaction);
    const auto warnings = logs.starting_with("互动自动 ACK 失败");
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(warnings[0].message, c.message) << c.name;
    EXPECT_EQ(warnings[0].level, log::Level::kWarn);
    EXPECT_EQ(warnings[0].target, "velkor_pipeline");
    // The bot id is masked in the log field.
    EXPECT_EQ(field_of(warnings[0], "bot"), "****");
    EXPECT_EQ(field_of(warnings[0], "interaction"), c.interaction);
    // Token requests are subtracted, so only interaction calls are counted.
    EXPECT_EQ(
        platform.fake.requests().size() - platform.fake.count("POST", "/app/getAppAccessToken"),
        c.requests)
        << c.name;
  }
}

}  // namespace
}  // namespace velkor::pipeline
