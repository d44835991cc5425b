/*
 * Tests the console's start-up helpers on a fresh temporary root: creating the framework folders,
 * opening the store and its sealing key, choosing the console web port, and reading the dev-mode
 * switch. Each fixture test derives its paths with Folders::under(root_). The fixture keeps
 * VELKOR_SECRETBOX_KEY unset, so the key checks run without that variable.
 */
#include "console/src/app/startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/src/shell/web/web_shell.h"
#include "secretbox/key_slot.h"
#include "store/row_journal.h"
#include "store/settings.h"
#include "store/store.h"
#include "testing/files.h"
#include "testing/scoped.h"

namespace velkor::console {
namespace {

namespace fs = std::filesystem;

class OpenFrameworkStore : public testing::Test {
 protected:
  velkor::test::TempDir dir_;
  // Members are initialized in declaration order, so dir_ already exists when its path is read
  // here. Moving root_ above dir_ would read the path of an unbuilt TempDir.
  fs::path root_ = dir_.path();
  // Keeps VELKOR_SECRETBOX_KEY unset while each test runs, so the store opens without a key from
  // the environment.
  velkor::test::ScopedEnv no_key_{"VELKOR_SECRETBOX_KEY", std::nullopt};
};

TEST_F(OpenFrameworkStore, OpensTheDatabaseAndKeepsTheSealingKeyBesideIt) {
  const auto folders = Folders::under(root_);
  // The folders must exist before the store is opened, so the open only runs once folder creation
  // has succeeded.
  ASSERT_TRUE(create_framework_folders(folders));
  auto store = open_framework_store(folders);
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_TRUE(fs::is_regular_file(root_ / "db" / "velkor.db"));

  // Opening must leave a key that loads, in a file in the db folder whose size must be exactly 65
  // bytes.
  ASSERT_TRUE(secretbox::load_sealing_key().has_value());
  EXPECT_EQ(fs::file_size(root_ / "db" / "secretbox.key"), 65u);
}

TEST_F(OpenFrameworkStore, AFileThatIsNotADatabaseIsReportedAndLeftAlone) {
  fs::create_directories(root_ / "db");
  // 4096 bytes of 'x' that the store must refuse to open; the last check compares the file byte
  // for byte, so a store that overwrote it would fail.
  const std::string junk(4096, 'x');
  std::ofstream(root_ / "db" / "velkor.db", std::ios::binary) << junk;

  ASSERT_TRUE(create_framework_folders(Folders::under(root_)));
  auto store = open_framework_store(Folders::under(root_));
  ASSERT_FALSE(store.has_value());
  // rfind(prefix, 0) == 0 is a starts-with test: the open failure wraps the store's own error text
  // after this fixed prefix.
  EXPECT_EQ(store.error().rfind("存储打开失败: 存储错误: ", 0), 0u) << store.error();
  EXPECT_EQ(velkor::test::read_file(root_ / "db" / "velkor.db"), junk);
}

TEST_F(OpenFrameworkStore, EachFolderThatCannotBeCreatedIsNamedInTheError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data", "创建数据目录失败: "},
      {"db", "创建数据库目录失败: "},
      {"apps", "创建应用目录失败: "},
      {"logs", "创建日志目录失败: "},
  };
  // Each case puts an ordinary file where one folder must go, so creating that folder fails and
  // the error must begin with that folder's text. The root is wiped first, so a file left by the
  // previous case cannot fail the next one.
  for (const auto& [taken, text] : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    std::ofstream(root_ / taken) << "not a folder";
    auto made = create_framework_folders(Folders::under(root_));
    ASSERT_FALSE(made.has_value()) << taken;
    EXPECT_TRUE(made.error().starts_with(text)) << made.error();
  }
}

// VELKOR_WEB_PORT decides alone when it is set: the store is not even opened for the setting (a
// row journalled beside the database, which an open would take in, stays where it is).
TEST_F(OpenFrameworkStore, TheConsolePortOpensTheStoreOnlyWithoutTheVariable) {
  // port holds either the expected number or an error; for an error, the actual error text only
  // has to contain the given text (the setting's name).
  struct Case {
    std::string name;
    std::optional<std::string> variable;
    std::optional<std::string> setting;  // stored in an existing database; none: no database
    std::expected<std::uint16_t, std::string> port;
    bool opened;  // the journalled row was taken in
  };
  // In the first case the stored "http" would fail if it were read, so getting 18001 shows the
  // variable won. "0" passes through unchanged as 0. With neither the variable nor a database, the
  // result is kDefaultWebPort.
  const std::vector<Case> cases = {
      {"the variable beside a stored setting", "18001", "http", 18001, false},
      {"the variable that picks a free port", "0", "18002", 0, false},
      {"the variable without a database", "18003", std::nullopt, 18003, false},
      {"the stored setting", std::nullopt, "18004", 18004, true},
      {"a stored setting that is no number", std::nullopt, "http",
       std::unexpected(std::string("ui.web_port")), true},
      {"neither", std::nullopt, std::nullopt, kDefaultWebPort, false},
  };
  const auto folders = Folders::under(root_);
  const auto journal = folders.db / "velkor.db-rows-1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh db folder for each case, so no database or journal left by an earlier case can
    // change the result.
    fs::remove_all(folders.db);
    fs::create_directories(folders.db);
    if (c.setting) {
      auto store = store::open_store(folders.database_file());
      ASSERT_TRUE(store) << store.error().to_string();
      ASSERT_TRUE(store::set_setting(**store, kWebPortSetting, *c.setting));
      // Closes the store before the journal is written, so only a later open can take the row in.
      store->reset();
      store::LogRow row{.record = {.ts = 1,
                                   .bot_id = "bot",
                                   .direction = "in",
                                   .scene = "group",
                                   .target = "G1",
                                   .status = "received"}};
      std::string record = store::encode_log_record(row);
      // The record is encoded and then sealed in place before it is written out as the journal
      // file.
      store::seal_log_record(record, 1);
      velkor::test::write_file(journal, record);
    }

    const auto port = console_web_port(folders, c.variable);
    if (c.port) {
      EXPECT_EQ(port, c.port);
    } else {
      // gtest builds this message only when the assertion fails, so *port is read only when a port
      // was returned.
      ASSERT_FALSE(port) << "port " << *port;
      EXPECT_NE(port.error().find(c.port.error()), std::string::npos) << port.error();
    }
    if (c.setting) {
      // The journal disappearing means the store was opened and took the row in. This must match
      // c.opened exactly.
      EXPECT_EQ(!fs::exists(journal), c.opened)
          << "the journalled row " << (c.opened ? "stayed" : "was taken in");
    } else {
      // Without a stored setting no database existed before the call, so any file now means
      // console_web_port created one.
      EXPECT_FALSE(fs::exists(folders.database_file())) << "a database was created";
    }
  }
}

TEST(DevMode, IsOnForOneOrTrueInAnyCaseOnly) {
  // Only the exact text "1", or "true" in any letter case, turns dev mode on. Padding, leading
  // zeros, other words, an empty string and an absent value all leave it off.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true},    {"true", true},   {"TRUE", true}, {"tRuE", true},   {std::nullopt, false},
      {"", false},    {" 1", false},    {"1 ", false},  {"01", false},    {" true", false},
      {"yes", false}, {"truee", false}, {"0", false},   {"false", false},
  };
  for (const auto& [value, on] : cases) {
    // value_or labels the absent case in the failure message.
    EXPECT_EQ(dev_mode_enabled(value), on) << value.value_or("<none>");
  }
}

}  // namespace
}  // namespace velkor::console
