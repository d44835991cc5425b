#include "admin/bot_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_test_support.h"
#include "core/intents.h"
#include "store/settings.h"
#include "testing/scoped.h"

namespace velkor::admin {
namespace {

namespace fs = std::filesystem;

using velkor::test::ScopedEnv;

// A store in a temporary folder; the per-user sealing key lives there too.
class BotRecords : public ::testing::Test {
 protected:
  BotRecords() {
    auto opened = store::open_store(root_ / "velkor.db");
    if (!opened) ADD_FAILURE() << opened.error().to_string();
    store_ = *opened;
  }
  void put_raw(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store::set_setting(*store_, key, value));
  }
  std::string raw(const std::string& key) {
    return store::get_setting(*store_, key).value_or("<absent>");
  }

  velkor::test::TempDir dir_;
  fs::path root_ = dir_.path();
  ScopedEnv xdg_{"XDG_DATA_HOME", (root_ / "xdg").string()};
  std::shared_ptr<store::Store> store_;
};

std::vector<std::string> all_names() { return core::intent_names(~std::uint64_t{0}); }

TEST(BotOverrideText, IsCompactJsonWithTheThreeKeysInOrder) {
  EXPECT_EQ(bot_override_text("s\"x", -1, false),
            R"({"app_secret":"s\"x","intents":-1,"sandbox":false})");
  EXPECT_EQ(bot_override_key("  12 "), "bot.override.  12 ");
  EXPECT_EQ(bot_deleted_key("12"), "bot.deleted.12");
}

TEST_F(BotRecords, RestoreReadsEachStoredFormAndSkipsWhatItCannotUse) {
  struct Case {
    std::string key;
    std::string value;
  };
  // Values stored in the clear, as earlier builds wrote them; listed in key order.
  const std::vector<Case> stored = {
      {"bot.override.", R"({"app_secret":"s"})"},  // empty id
      {"bot.override.101", R"({"app_secret":"s1","intents":-1,"sandbox":true})"},
      {"bot.override.102", R"({"app_secret":"s2","intents":1.5,"sandbox":"true"})"},
      {"bot.override.103", R"({"app_secret":"s3","intents":9223372036854775808})"},
      {"bot.override.104", R"({"app_secret":"s4","intents":33554432})"},
      {"bot.override.105", "not json"},
      {"bot.override.106", "[]"},
      {"bot.override.107", R"({"app_secret":5})"},
      {"bot.override.108", R"({"app_secret":""})"},
      {"bot.override.109", R"({"app_secret":"s9","intents":"1"})"},
      {"bot.override.110", R"({"app_secret":"s10"})"},
      {"bot.deleted.110", "0"},  // any value marks the bot deleted
      {"BOT.OVERRIDE.111", R"({"app_secret":"s11"})"},
  };
  for (const auto& c : stored) put_raw(c.key, c.value);

  const auto restored = restore_bot_configs(*store_);

  const std::vector<BotConfig> expected = {
      {"101", "s1", all_names(), true},        {"102", "s2", {}, false}, {"103", "s3", {}, false},
      {"104", "s4", {"group_and_c2c"}, false}, {"109", "s9", {}, false},
  };
  EXPECT_EQ(restored.bots, expected);
  ASSERT_EQ(restored.skipped.size(), 4u);
  const std::vector<std::pair<std::string, std::string_view>> skipped = {
      {"105", kBotRecordNotJson},
      {"106", kBotRecordNoSecret},
      {"107", kBotRecordNoSecret},
      {"108", kBotRecordEmptySecret}};
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    EXPECT_EQ(restored.skipped[i].bot_id, skipped[i].first);
    EXPECT_EQ(restored.skipped[i].reason, skipped[i].second);
  }
}

TEST_F(BotRecords, ASecretIsStoredSealedAndAClearValueIsSealedByTheNextWrite) {
  put_raw("bot.override.201", R"({"app_secret":"old-clear-secret","intents":0,"sandbox":false})");
  ASSERT_EQ(restore_bot_configs(*store_).bots,
            (std::vector<BotConfig>{{"201", "old-clear-secret", {}, false}}));

  ASSERT_TRUE(persist_updated_bot(*store_, "201", "new-secret", 1 << 25, true));
  ASSERT_TRUE(persist_created_bot(*store_, "202", "other-secret", 0, false));

  for (const auto& [key, secret] : {std::pair{"bot.override.201", "new-secret"},
                                    std::pair{"bot.override.202", "other-secret"}}) {
    const auto stored = raw(key);
    EXPECT_TRUE(stored.starts_with("dpapi:v1:")) << stored;
    EXPECT_EQ(stored.find(secret), std::string::npos) << stored;
  }
  EXPECT_EQ(restore_bot_configs(*store_).bots,
            (std::vector<BotConfig>{{"201", "new-secret", {"group_and_c2c"}, true},
                                    {"202", "other-secret", {}, false}}));
}

TEST_F(BotRecords, NothingIsWrittenInTheClearWhenSealingIsUnavailable) {
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(persist_created_bot(*store_, "301", "secret-301", 0, false));
  EXPECT_EQ(raw("bot.override.301"), "<absent>");
}

TEST_F(BotRecords, ABotCreatedAgainAfterItsDeletionIsRestored) {
  ASSERT_TRUE(persist_created_bot(*store_, "401", "s", 0, false));
  ASSERT_TRUE(persist_deleted_bot(*store_, "401"));
  EXPECT_EQ(raw("bot.override.401"), "<absent>");
  EXPECT_EQ(raw("bot.deleted.401"), "1");
  EXPECT_TRUE(restore_bot_configs(*store_).bots.empty());

  // A stale override beside the marker (an interrupted delete) is not restored either.
  put_raw("bot.override.401", R"({"app_secret":"stale"})");
  EXPECT_TRUE(restore_bot_configs(*store_).bots.empty());

  ASSERT_TRUE(persist_created_bot(*store_, "401", "again", -1, false));
  EXPECT_EQ(raw("bot.deleted.401"), "<absent>");
  EXPECT_EQ(restore_bot_configs(*store_).bots,
            (std::vector<BotConfig>{{"401", "again", all_names(), false}}));

  // An update leaves a marker alone.
  put_raw("bot.deleted.402", "1");
  ASSERT_TRUE(persist_updated_bot(*store_, "402", "s", 0, false));
  EXPECT_EQ(raw("bot.deleted.402"), "1");
}

// Each writer stores all of its settings or none: when one write is refused, every bot setting
// stays as it was. Bot 501 was deleted (a marker, no record); bot 502 is configured.
TEST_F(BotRecords, AWriterThatFailsPartWayStoresNothing) {
  using Write = std::expected<void, std::string> (*)(store::Store&);
  const Write create = [](store::Store& s) {
    return persist_created_bot(s, "501", "new", 0, false);
  };
  const Write update = [](store::Store& s) {
    return persist_updated_bot(s, "502", "new", 0, false);
  };
  const Write remove = [](store::Store& s) { return persist_deleted_bot(s, "502"); };
  const std::pair<const char*, Write> cases[] = {
      {"bot.override.501", create}, {"bot.deleted.501", create}, {"bot.override.502", update},
      {"bot.override.502", remove}, {"bot.deleted.502", remove},
  };
  for (const auto& [refused, write] : cases) {
    SCOPED_TRACE(refused);
    velkor::test::TempDir dir;
    auto opened = store::open_store(dir.path() / "velkor.db");
    ASSERT_TRUE(opened);
    store::Store& s = **opened;
    ASSERT_TRUE(store::set_setting(s, "bot.deleted.501", "1"));
    ASSERT_TRUE(persist_updated_bot(s, "502", "old", 0, false));
    const auto before = store::list_settings(s, "bot.");
    ASSERT_TRUE(before);
    ASSERT_EQ(before->size(), 2u);
    testing::refuse_setting_changes(s, refused);

    const auto written = write(s);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "存储错误: refused " + std::string(refused));
    EXPECT_EQ(store::list_settings(s, "bot.").value(), *before);
  }
}

}  // namespace
}  // namespace velkor::admin
