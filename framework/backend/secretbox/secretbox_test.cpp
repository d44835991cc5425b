/*
 * Tests the protected-settings calls against a real store opened on a SQLite file in a temporary
 * folder, with data protection kept under a temporary XDG_DATA_HOME. The fixture also captures log
 * records. Tests can check the raw table value through store::get_setting, the opened value
 * through get_sealed_setting, and what was logged on failure.
 */
#include "secretbox/secretbox.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/hex.h"
#include "secretbox/key_slot.h"
#include "store/settings.h"
#include "testing/secretbox_test_support.h"

namespace velkor::secretbox {
namespace {

namespace fs = std::filesystem;
using log::Level;

class SecretboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.path() / "db" / "velkor.db";
    fs::create_directories(db_path_.parent_path());
    auto opened = store::open_store(db_path_);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    store_ = *opened;
    // Keeps the sealing key file beside the test database, inside the temporary folder.
    set_sealing_key_path(db_path_.parent_path() / "secretbox.key");
  }

  // Runs SQL on a second connection to the same database file.
  void exec_sql(const char* sql) {
    // A second connection, so SQL such as a trigger can be run outside the store's own calls.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path_.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  fs::path protection_key() const { return dir_.path() / "xdg" / "velkor" / "data-protection.key"; }

  test::TempDir dir_;
  test::ScopedEnv xdg_{"XDG_DATA_HOME", (dir_.path() / "xdg").string()};
  // Tests that need a sealing key set one through env_key_.
  test::ScopedEnv env_key_{"VELKOR_SECRETBOX_KEY", std::nullopt};
  test::LogCapture logs_;
  fs::path db_path_;
  std::shared_ptr<store::Store> store_;
};

TEST_F(SecretboxTest, PutThenGetRoundTripsThroughTheTable) {
  ASSERT_TRUE(put_sealed_setting(*store_, "platform.token", "tok-123").has_value());
  auto raw = store::get_setting(*store_, "platform.token");
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->starts_with("dpapi:v1:"));
  // The clear text must not appear anywhere in the stored form.
  EXPECT_EQ(raw->find("tok-123"), std::string::npos);
  EXPECT_EQ(get_sealed_setting(*store_, "platform.token"), "tok-123");

  // A second writer of the same key replaces the value.
  ASSERT_TRUE(put_sealed_setting(*store_, "platform.token", "tok-456").has_value());
  EXPECT_EQ(get_sealed_setting(*store_, "platform.token"), "tok-456");
}

TEST_F(SecretboxTest, EmptyValueIsStoredEmptyAndReadsAsAbsent) {
  ASSERT_TRUE(put_sealed_setting(*store_, "platform.sign_key", "").has_value());
  EXPECT_EQ(store::get_setting(*store_, "platform.sign_key"), "");
  // An empty stored value and a missing setting read the same way.
  EXPECT_EQ(get_sealed_setting(*store_, "platform.sign_key"), std::nullopt);
  EXPECT_EQ(get_sealed_setting(*store_, "platform.missing"), std::nullopt);
}

TEST_F(SecretboxTest, EarlierFormsStillRead) {
  const SealingKey key = test::filled_key(0x33);
  // Only the aead case needs the sealing key.
  env_key_.set(core::hex_encode(test::key_bytes(key)));
  struct Case {
    std::string stored;
    std::optional<std::string> want;
  } cases[] = {
      {"plain:v1:old-token", "old-token"},
      {"plain:v1:", std::nullopt},
      {"{\"app_secret\":\"s\"}", "{\"app_secret\":\"s\"}"},
      {test::aead_value(key, "0123456789ab", "aead-token"), "aead-token"},
      {"dpapi:v1:%%%", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same setting with a raw value, bypassing sealing, to read it back
    // as if stored earlier.
    ASSERT_TRUE(store::set_setting(*store_, "bot.override.1", c.stored).has_value());
    EXPECT_EQ(get_sealed_setting(*store_, "bot.override.1"), c.want) << c.stored;
  }
}

TEST_F(SecretboxTest, SealingFailureWritesNothing) {
  ASSERT_TRUE(store::set_setting(*store_, "platform.token", "dpapi:v1:earlier").has_value());
  // A 31-byte protection key cannot be used, so sealing fails.
  test::write_key_file(protection_key(), std::string(31, 'k'));  // unusable: wrong size

  auto put = put_sealed_setting(*store_, "platform.token", "new-secret");
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().starts_with("凭证加密失败，拒绝明文落盘: ")) << put.error();
  EXPECT_EQ(put.error().find("new-secret"), std::string::npos);
  // The earlier stored value is left as it was.
  EXPECT_EQ(store::get_setting(*store_, "platform.token"), "dpapi:v1:earlier");

  bool logged = false;
  for (const auto& r : logs_.records()) {
    if (r.level == Level::kError && r.message == put.error()) {
      logged = true;
      EXPECT_EQ(r.target, "velkor_admin::secretbox");
      EXPECT_EQ(test::field_of(r, "key"), "platform.token");
    }
    // Checked on every record, at any level: no log line carries the secret.
    EXPECT_EQ(r.message.find("new-secret"), std::string::npos);
  }
  EXPECT_TRUE(logged);
}

TEST_F(SecretboxTest, FailedWriteIsReturnedAndLogged) {
  // The trigger aborts every insert into framework_config, so sealing works but the write fails.
  exec_sql(
      "CREATE TRIGGER refuse BEFORE INSERT ON framework_config "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");

  auto put = put_sealed_setting(*store_, "platform.refresh_token", "r-1");
  ASSERT_FALSE(put.has_value());
  EXPECT_TRUE(put.error().starts_with("framework_config 写入失败: ")) << put.error();
  EXPECT_NE(put.error().find("refused by test"), std::string::npos) << put.error();

  auto warnings = logs_.with_message(put.error(), Level::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(test::field_of(warnings[0], "key"), "platform.refresh_token");
  // Nothing was written for the key.
  EXPECT_EQ(store::get_setting(*store_, "platform.refresh_token"), std::nullopt);
}

}  // namespace
}  // namespace velkor::secretbox
