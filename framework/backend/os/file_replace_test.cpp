/*
 * Tests the file_replace functions in a fresh temporary folder for each test. The cases are exact
 * modes under various umasks, refusal to touch an existing file, replacement that leaves no
 * temporary behind, first-writer-wins placement, and no-replace renames even over an empty folder.
 * entries() counts the folder's direct entries, which shows that every temporary was removed.
 */
#include "os/file_replace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "testing/files.h"
#include "testing/scoped.h"

namespace velkor::os {
namespace {

namespace fs = std::filesystem;

class FileReplaceTest : public ::testing::Test {
 protected:
  // Counts only direct entries; any leftover "*.tmp.*" sibling of a target would raise the count.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  // temp_ is declared before dir_ so that it is constructed first; dir_'s initializer reads
  // temp_.path().
  velkor::test::TempDir temp_;
  fs::path dir_ = temp_.path();
};

TEST_F(FileReplaceTest, WriteNewFileGetsExactModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0600}, {077, 0644}, {0, 0600}, {0777, 0640}};
  int n = 0;
  for (const auto& c : cases) {
    fs::path p = dir_ / ("f" + std::to_string(n++));
    // The umask is process-wide. It is restored before any ASSERT can return early, so later tests
    // see the old value.
    mode_t old = ::umask(c.umask);
    auto written = write_new_file(p, "abc", c.mode);
    ::umask(old);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(test::mode_bits(p), static_cast<int>(c.mode));
    EXPECT_EQ(test::read_file(p), "abc");
  }
}

TEST_F(FileReplaceTest, WriteNewFileNeverTouchesAnExistingFile) {
  fs::path p = dir_ / "taken";
  // The file exists before the call, so O_EXCL must fail and the cleanup path must not unlink it.
  std::ofstream(p) << "theirs";
  auto written = write_new_file(p, "mine", 0600);
  ASSERT_FALSE(written.has_value());
  // The error text has to name the path it failed on.
  EXPECT_NE(written.error().find(p.string()), std::string::npos);
  EXPECT_EQ(test::read_file(p), "theirs");
}

TEST_F(FileReplaceTest, ReplaceFileSwapsContentAndLeavesNoTemporary) {
  fs::path p = dir_ / "settings.json";
  ASSERT_TRUE(replace_file(p, "one", 0600).has_value());
  EXPECT_EQ(test::read_file(p), "one");
  // The second replacement also changes the mode, so the mode is that of the new file and not the
  // old one.
  ASSERT_TRUE(replace_file(p, "two", 0644).has_value());
  EXPECT_EQ(test::read_file(p), "two");
  EXPECT_EQ(test::mode_bits(p), 0644);
  // One entry after two replacements means no temporary was left behind.
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileReplaceTest, PlaceWithoutReplacingKeepsTheFirstFile) {
  fs::path target = dir_ / "key";
  // Both temporaries sit in the same folder as `target`, as link and renameat2 require.
  fs::path first = dir_ / "key.tmp.1";
  fs::path second = dir_ / "key.tmp.2";
  ASSERT_TRUE(write_new_file(first, "first", 0600).has_value());
  ASSERT_TRUE(write_new_file(second, "second", 0600).has_value());

  auto a = place_without_replacing(first, target);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(*a, Placement::kCreated);
  auto b = place_without_replacing(second, target);
  ASSERT_TRUE(b.has_value()) << b.error();
  // The second writer sees EEXIST and must get kAlreadyExists, not an error.
  EXPECT_EQ(*b, Placement::kAlreadyExists);

  EXPECT_EQ(test::read_file(target), "first");
  // The first temporary is removed after its link, and the second after the refused one.
  EXPECT_EQ(entries(), 1u);  // both temporaries are gone
}

TEST_F(FileReplaceTest, PlaceWithoutReplacingReportsOtherFailures) {
  fs::path temp = dir_ / "t";
  ASSERT_TRUE(write_new_file(temp, "x", 0600).has_value());
  // A missing folder makes link fail with ENOENT, which is not EEXIST, so an error is expected.
  // The temporary is still removed.
  auto placed = place_without_replacing(temp, dir_ / "missing-folder" / "key");
  EXPECT_FALSE(placed.has_value());
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(FileReplaceTest, RenameWithoutReplacingKeepsWhatIsThereEvenAnEmptyFolder) {
  fs::create_directories(dir_ / "app" / "sub");
  std::ofstream(dir_ / "app" / "sub" / "f") << "x";
  fs::create_directories(dir_ / "empty");
  std::ofstream(dir_ / "file") << "keep";
  // Both an empty folder and a regular file must be refused with exactly the EEXIST text.
  for (const char* taken : {"empty", "file"}) {
    auto renamed = rename_without_replacing(dir_ / "app", dir_ / taken);
    ASSERT_FALSE(renamed.has_value()) << taken;
    EXPECT_EQ(renamed.error(), "rename " + (dir_ / taken).string() + ": File exists");
  }
  // The refused renames must leave the empty folder empty and the file unchanged.
  EXPECT_TRUE(fs::is_empty(dir_ / "empty"));
  EXPECT_EQ(test::read_file(dir_ / "file"), "keep");

  ASSERT_TRUE(rename_without_replacing(dir_ / "app", dir_ / "moved").has_value());
  EXPECT_EQ(test::read_file(dir_ / "moved" / "sub" / "f"), "x");
  EXPECT_FALSE(fs::exists(dir_ / "app"));
  // `app` was moved away, so a second rename fails because the source is missing.
  EXPECT_FALSE(rename_without_replacing(dir_ / "app", dir_ / "again").has_value());
}

}  // namespace
}  // namespace velkor::os
