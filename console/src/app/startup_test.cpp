#include "console/src/app/startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "secretbox/key_slot.h"
#include "testing/files.h"
#include "testing/scoped.h"

namespace velkor::console {
namespace {

namespace fs = std::filesystem;

class OpenFrameworkStore : public testing::Test {
 protected:
  velkor::test::TempDir dir_;
  fs::path root_ = dir_.path();
  velkor::test::ScopedEnv no_key_{"VELKOR_SECRETBOX_KEY", std::nullopt};
};

TEST_F(OpenFrameworkStore, OpensTheDatabaseAndKeepsTheSealingKeyBesideIt) {
  const auto folders = Folders::under(root_);
  ASSERT_TRUE(create_framework_folders(folders));
  auto store = open_framework_store(folders);
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_TRUE(fs::is_regular_file(root_ / "db" / "velkor.db"));

  ASSERT_TRUE(secretbox::load_sealing_key().has_value());
  EXPECT_EQ(fs::file_size(root_ / "db" / "secretbox.key"), 65u);
}

TEST_F(OpenFrameworkStore, AFileThatIsNotADatabaseIsReportedAndLeftAlone) {
  fs::create_directories(root_ / "db");
  const std::string junk(4096, 'x');
  std::ofstream(root_ / "db" / "velkor.db", std::ios::binary) << junk;

  ASSERT_TRUE(create_framework_folders(Folders::under(root_)));
  auto store = open_framework_store(Folders::under(root_));
  ASSERT_FALSE(store.has_value());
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
  for (const auto& [taken, text] : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    std::ofstream(root_ / taken) << "not a folder";
    auto made = create_framework_folders(Folders::under(root_));
    ASSERT_FALSE(made.has_value()) << taken;
    EXPECT_TRUE(made.error().starts_with(text)) << made.error();
  }
}

TEST(DevMode, IsOnForOneOrTrueInAnyCaseOnly) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true},    {"true", true},   {"TRUE", true}, {"tRuE", true},   {std::nullopt, false},
      {"", false},    {" 1", false},    {"1 ", false},  {"01", false},    {" true", false},
      {"yes", false}, {"truee", false}, {"0", false},   {"false", false},
  };
  for (const auto& [value, on] : cases) {
    EXPECT_EQ(dev_mode_enabled(value), on) << value.value_or("<none>");
  }
}

}  // namespace
}  // namespace velkor::console
