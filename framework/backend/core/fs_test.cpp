#include "core/fs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/scoped.h"

namespace velkor::core {
namespace {

namespace fs = std::filesystem;

class EnsureSubdir : public testing::Test {
 protected:
  velkor::test::TempDir dir_;
  fs::path base_ = dir_.path();
};

TEST_F(EnsureSubdir, CreatesMissingParentsAndAcceptsExisting) {
  auto first = ensure_subdir(base_, "a/b");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, base_ / "a/b");
  EXPECT_TRUE(fs::is_directory(*first));
  auto again = ensure_subdir(base_, "a/b");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
}

TEST_F(EnsureSubdir, AFileInTheWayIsAnError) {
  std::ofstream(base_ / "taken") << "x";
  auto r = ensure_subdir(base_, "taken");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(static_cast<bool>(r.error()));
}

// The same temporary folder.
using ReadWholeFile = EnsureSubdir;

TEST_F(ReadWholeFile, ReadsEveryBytePastOneBufferAndEmptyFiles) {
  std::string content;
  for (int i = 0; i < 40000; ++i) content.push_back(static_cast<char>(i % 251));  // NULs too
  std::ofstream(base_ / "big", std::ios::binary) << content;
  std::ofstream(base_ / "empty").close();
  EXPECT_EQ(read_whole_file(base_ / "big"), content);
  EXPECT_EQ(read_whole_file(base_ / "empty"), "");
}

TEST_F(ReadWholeFile, OpenAndReadFailuresCarryTheirErrno) {
  auto missing = read_whole_file(base_ / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  auto folder = read_whole_file(base_);  // opens, then read fails
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

}  // namespace
}  // namespace velkor::core
