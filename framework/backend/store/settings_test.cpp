/*
 * Tests the settings functions against a real store, opened fresh for each test in a temporary
 * directory. The store's time comes from a manual clock, so the stored updated_at values are known
 * numbers. The tests cover the get/set/delete cycle and empty values. They also cover upserts and
 * values that are not text. Others check how read_setting tells errors from absent keys, how
 * like_prefix_pattern escapes, and that list_settings matches a prefix literally.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include "store/like_pattern.h"
#include "testing/store_test_support.h"

namespace velkor::store {
namespace {

using test::query_column;
using test::TempDir;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(dir_.path() / "velkor.db", clock_);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    store_ = *opened;
  }

  TempDir dir_;
  // The store reads this clock for updated_at and starts it at 1000 ms. It is declared before
  // store_, so it is destroyed after the store that refers to it.
  core::ManualClock clock_{1'000};
  std::shared_ptr<Store> store_;
};

TEST_F(SettingsTest, GetSetDeleteLifecycle) {
  EXPECT_EQ(get_setting(*store_, "fw.dev_mode"), std::nullopt);
  ASSERT_TRUE(set_setting(*store_, "fw.dev_mode", "1"));
  EXPECT_EQ(get_setting(*store_, "fw.dev_mode"), "1");
  EXPECT_EQ(delete_setting(*store_, "fw.dev_mode"), true);
  EXPECT_EQ(get_setting(*store_, "fw.dev_mode"), std::nullopt);
  // The key is already gone, so the DELETE changes no row and the result is false.
  EXPECT_EQ(delete_setting(*store_, "fw.dev_mode"), false);
}

TEST_F(SettingsTest, EmptyValueIsStoredNotAbsent) {
  ASSERT_TRUE(set_setting(*store_, "platform.enc", ""));
  // An empty value must read back as "" and not as nullopt.
  EXPECT_EQ(get_setting(*store_, "platform.enc"), std::optional<std::string>(""));
}

TEST_F(SettingsTest, UpsertKeepsOneRowWithTheNewerValueAndTime) {
  ASSERT_TRUE(set_setting(*store_, "ui.float_visible", "1"));
  clock_.set(2'500);
  ASSERT_TRUE(set_setting(*store_, "ui.float_visible", "0"));
  // After the clock moves from 1000 to 2500, the row holds the second value and the later time:
  // "0" and 2500 give "0@2500".
  EXPECT_EQ(query_column(*store_, "SELECT value || '@' || updated_at FROM framework_config"),
            "0@2500");
}

TEST_F(SettingsTest, UnreadableValueReadsAsAbsent) {
  // A value of another type is a failed read, which get_setting reports as "not set".
  store_->with_connection([](Connection& db) {
    // Writes a blob literal directly, bypassing set_setting, so the value column holds something
    // other than text. The columns are key, value and updated_at in order.
    ASSERT_TRUE(db.exec("INSERT INTO framework_config VALUES ('n', x'35', 1)"));
  });
  EXPECT_EQ(get_setting(*store_, "n"), std::nullopt);
  // The prefix "n" matches that row, so its failed column read makes the whole listing fail.
  EXPECT_FALSE(list_settings(*store_, "n").has_value());
}

TEST_F(SettingsTest, ReadSettingTellsAFailedReadFromAnAbsentKey) {
  store_->with_connection([](Connection& db) {
    ASSERT_TRUE(db.exec("INSERT INTO framework_config VALUES ('n', x'35', 1)"));
  });
  ASSERT_TRUE(set_setting(*store_, "empty", ""));
  ASSERT_TRUE(set_setting(*store_, "text", "v"));
  struct Case {
    const char* key;
    std::optional<std::string> value;  // when read
    bool fails;
  };
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"empty", "", false},
      {"text", "v", false},
      {"n", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto read = read_setting(*store_, c.key);
    ASSERT_EQ(read.has_value(), !c.fails)
        << c.key << ": " << (read ? read->value_or("<absent>") : read.error().to_string());
    if (read) {
      EXPECT_EQ(*read, c.value) << c.key;
    }
  }
  // Every StoreError except kValueTooLarge formats with this prefix followed by its message.
  EXPECT_TRUE(read_setting(*store_, "n").error().to_string().starts_with("存储错误: "));
}

TEST(LikePrefixPattern, EscapesBackslashFirstThenWildcards) {
  // An empty prefix gives just "%", which matches every key.
  EXPECT_EQ(like_prefix_pattern(""), "%");
  EXPECT_EQ(like_prefix_pattern("app.bind."), "app.bind.%");
  // The backslash is escaped before the wildcards, or the backslashes added in front of '_' and
  // '%' would be doubled. Traced: a, \_, b, \%, c, \\, d, then the trailing %.
  EXPECT_EQ(like_prefix_pattern("a_b%c\\d"), "a\\_b\\%c\\\\d%");
  EXPECT_EQ(like_prefix_pattern("\\%"), "\\\\\\%%");
}

TEST_F(SettingsTest, ListMatchesThePrefixLiterally) {
  // Each key containing '.', '_', '%' or '\' has a near miss with another character in that place.
  // An unescaped '_' or '%' would match the near miss too, and "app.binds" checks that the
  // trailing dot is required.
  const char* keys[] = {"app.bind.echo",  "app.bind.zeta", "app.binds", "app_bind.x",
                        "app.bindx.y",    "a_b",           "axb",       "50%off",
                        "50xoff",         "c:\\dir",       "c:xdir",    "BOT.override.1",
                        "bot.override.2", "bot.overrides"};
  for (const char* key : keys) ASSERT_TRUE(set_setting(*store_, key, std::string("v:") + key));

  struct Case {
    const char* prefix;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"app.bind.", {"app.bind.echo", "app.bind.zeta"}},
      {"a_", {"a_b"}},
      {"50%", {"50%off"}},
      {"c:\\", {"c:\\dir"}},
      {"bot.override.", {"BOT.override.1", "bot.override.2"}},  // ASCII letters in any case
      {"nothing.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto listed = list_settings(*store_, c.prefix);
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    std::vector<std::string> got;
    for (const auto& [key, value] : *listed) {
      EXPECT_EQ(value, "v:" + key);
      got.push_back(key);
    }
    EXPECT_EQ(got, c.keys);
  }

  auto all = list_settings(*store_, "");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), std::size(keys));
  // A strictly increasing order shows ORDER BY key took effect and that the empty prefix returned
  // no key twice.
  for (std::size_t i = 1; i < all->size(); ++i) EXPECT_LT((*all)[i - 1].first, (*all)[i].first);
}

}  // namespace
}  // namespace velkor::store
