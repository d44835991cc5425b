/*
 * Tests open_framework_store on a fresh temporary program folder in three cases: a clean open that
 * creates the database and the sealing key file, a junk database file that is reported and left
 * untouched, and a db path taken by a plain file. Each test gets its own folder, removed before
 * and after it runs.
 */
#include "console/src/startup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "admin/secretbox/key_slot.h"

namespace velkor::console {
namespace {

namespace fs = std::filesystem;

class OpenFrameworkStore : public testing::Test {
 protected:
  // Each test also runs with VELKOR_SECRETBOX_KEY unset, whatever the surrounding environment
  // holds.
  void SetUp() override {
    // The process id and the test name keep concurrent runs and separate tests from sharing a
    // folder.
    root_ = fs::temp_directory_path() /
            fmt::format("velkor-startup-{}-{}", ::getpid(),
                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run that did not reach TearDown.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::unsetenv("VELKOR_SECRETBOX_KEY");
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path root_;
};

TEST_F(OpenFrameworkStore, OpensTheDatabaseAndKeepsTheSealingKeyBesideIt) {
  const auto folders = Folders::under(root_);
  auto store = open_framework_store(folders);
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_TRUE(fs::is_regular_file(root_ / "db" / "velkor.db"));

  ASSERT_TRUE(admin::secretbox::load_sealing_key().has_value());
  EXPECT_EQ(fs::file_size(root_ / "db" / "secretbox.key"), 65u);
}

TEST_F(OpenFrameworkStore, AFileThatIsNotADatabaseIsReportedAndLeftAlone) {
  fs::create_directories(root_ / "db");
  const std::string junk(4096, 'x');
  std::ofstream(root_ / "db" / "velkor.db", std::ios::binary) << junk;

  auto store = open_framework_store(Folders::under(root_));
  ASSERT_FALSE(store.has_value());
  // rfind at position 0 checks only that the error starts with this prefix.
  EXPECT_EQ(store.error().rfind("存储打开失败: 存储错误: ", 0), 0u) << store.error();
  EXPECT_EQ(read_all(root_ / "db" / "velkor.db"), junk);
}

TEST_F(OpenFrameworkStore, ADbPathTakenByAFileIsAnError) {
  std::ofstream(root_ / "db") << "not a folder";
  auto store = open_framework_store(Folders::under(root_));
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().find("创建目录失败"), std::string::npos) << store.error();
}

}  // namespace
}  // namespace velkor::console
