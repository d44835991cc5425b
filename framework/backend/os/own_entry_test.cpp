#include "os/own_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "testing/files.h"
#include "testing/scoped.h"

namespace velkor::os {
namespace {

namespace fs = std::filesystem;

// The account the tests give what "another account" left: nobody's.
constexpr uid_t kOtherAccount = 65534;

void give_away(const fs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), kOtherAccount, kOtherAccount), 0) << path;
}

// What stands at an app's folder before it is handed out, and what the claim makes of it.
TEST(ClaimOwnFolder, OnlyAFolderOfTheProgramsOwnIsKeptEverythingElseIsSetAside) {
  const bool root = ::geteuid() == 0;
  velkor::test::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directory(outside);
  velkor::test::write_file(outside / "theirs.txt", "theirs");
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string reason;  // empty: kept as it is
    bool moved = true;   // false: removed
    bool needs_root = false;
  } cases[] = {
      {"missing", [](const fs::path&) {}, ""},
      {"own folder", [](const fs::path& p) { velkor::test::write_file(p / "mine", "kept"); }, ""},
      {"link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); },
       "符号链接", false},
      {"own file", [](const fs::path& p) { velkor::test::write_file(p, "x"); }, "文件"},
      {"hard-linked file",
       [&](const fs::path& p) { fs::create_hard_link(outside / "theirs.txt", p); },
       "有其他硬链接的文件"},
      {"another account's folder",
       [](const fs::path& p) {
         velkor::test::write_file(p / "planted", "theirs");
         give_away(p / "planted");
         give_away(p);
       },
       "其他用户的目录", true, true},
      {"another account's link",
       [&](const fs::path& p) {
         fs::create_directory_symlink(outside, p);
         give_away(p);
       },
       "其他用户的符号链接", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    const fs::path path = dir.path() / "data" / c.name;
    fs::create_directories(path.parent_path());
    c.plant(path);
    struct stat before {};
    const bool existed = ::lstat(path.c_str(), &before) == 0;

    const auto claimed = claim_own_folder(path);
    ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "no folder made";
    EXPECT_TRUE(S_ISDIR(after.st_mode)) << std::oct << after.st_mode;
    EXPECT_EQ(after.st_uid, ::geteuid());
    if (c.reason.empty()) {
      EXPECT_FALSE(claimed->has_value()) << "set aside: " << (*claimed)->reason;
      if (existed) {
        EXPECT_EQ(after.st_ino, before.st_ino) << "the own folder was replaced";
      } else {
        EXPECT_EQ(after.st_mode & 07777, 0700u);
      }
      continue;
    }
    ASSERT_TRUE(claimed->has_value()) << "kept";
    const SetAside& aside = **claimed;
    EXPECT_EQ(aside.path, path);
    EXPECT_EQ(aside.reason, c.reason);
    EXPECT_EQ(aside.owner, before.st_uid);
    EXPECT_TRUE(fs::is_empty(path)) << "the fresh folder holds something";
    if (c.moved) {
      EXPECT_NE(after.st_ino, before.st_ino) << "the entry itself was kept";
      EXPECT_EQ(aside.moved_to, path.parent_path() / ("moved-" + path.filename().string()));
      struct stat moved {};
      ASSERT_EQ(::lstat(aside.moved_to.c_str(), &moved), 0) << aside.moved_to;
      EXPECT_EQ(moved.st_ino, before.st_ino) << "another entry at " << aside.moved_to;
    } else {
      EXPECT_TRUE(aside.moved_to.empty()) << aside.moved_to;
    }
  }
  // What a link or a hard link named is untouched.
  EXPECT_EQ(velkor::test::read_file(outside / "theirs.txt"), "theirs");
  if (!root) GTEST_SKIP() << "another account's entries were left out: giving one needs root";
}

TEST(ForeignEntryReason, OwnerAndLinksDecide) {
  velkor::test::TempDir dir;
  const fs::path file = dir.path() / "file";
  velkor::test::write_file(file, "x");
  struct stat info {};
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  EXPECT_EQ(foreign_entry_reason(info), std::nullopt);
  info.st_uid = 0;
  EXPECT_EQ(foreign_entry_reason(info), std::nullopt) << "root's";
  info.st_uid = ::geteuid();
  info.st_nlink = 2;
  EXPECT_EQ(foreign_entry_reason(info), "有其他硬链接的文件");
  info.st_mode = S_IFDIR | 0700;
  EXPECT_EQ(foreign_entry_reason(info), std::nullopt) << "a folder's links are its entries";
  if (::geteuid() != kOtherAccount) {
    info.st_uid = kOtherAccount;
    EXPECT_EQ(foreign_entry_reason(info), "其他用户的目录");
    info.st_mode = S_IFIFO | 0666;
    EXPECT_EQ(foreign_entry_reason(info), "其他用户的FIFO");
  }
}

}  // namespace
}  // namespace velkor::os
