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

// A file others can write, or a folder on the way to it, is refused with the command that closes
// it; a group write bit is others' only when the group is shared with another account.
TEST(NotOwnPath, WhatOthersCanWriteIsRefusedWithTheCommandThatClosesIt) {
  const bool root = ::geteuid() == 0;
  velkor::test::TempDir dir;
  const gid_t own_group = ::getegid();
  const bool own_group_private = group_is_private(own_group);
  const bool nobody_group_shared = !group_is_private(kOtherAccount);
  struct Case {
    const char* name;
    std::string folder_name;
    std::function<void(const fs::path& folder, const fs::path& file)> open_up;
    std::string refused;  // "{folder}", "{file}": the paths; empty: accepted
    bool applies = true;
  };
  const auto chmod_to = [](const fs::path& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  const Case cases[] = {
      {"closed", "closed", [](const fs::path&, const fs::path&) {}, ""},
      {"file open to all", "file-open",
       [&](const fs::path&, const fs::path& file) { chmod_to(file, 0666); },
       "{file}: 其他用户可写的文件，请运行 chmod go-w {file}"},
      {"library open to all", "lib-open",
       [&](const fs::path&, const fs::path& file) { chmod_to(file, 0777); },
       "{file}: 其他用户可写的文件，请运行 chmod go-w {file}"},
      {"file writable by a private group", "file-private-group",
       [&](const fs::path&, const fs::path& file) { chmod_to(file, 0775); }, "", own_group_private},
      {"file writable by a shared group", "file-shared-group",
       [&](const fs::path&, const fs::path& file) {
         ASSERT_EQ(::chown(file.c_str(), ::geteuid(), kOtherAccount), 0);
         chmod_to(file, 0664);
       },
       "{file}: 其他用户可写的文件，请运行 chmod go-w {file}", root && nobody_group_shared},
      {"folder open to all", "folder-open",
       [&](const fs::path& folder, const fs::path&) { chmod_to(folder, 0777); },
       "{folder}: 其他用户可写的目录，请运行 chmod go-w {folder}"},
      {"folder open to all, sticky", "folder-sticky",
       [&](const fs::path& folder, const fs::path&) { chmod_to(folder, 01777); }, ""},
      {"folder writable by a private group", "folder-private-group",
       [&](const fs::path& folder, const fs::path&) { chmod_to(folder, 0775); }, "",
       own_group_private},
      {"a name a shell would split", "my app's",
       [&](const fs::path& folder, const fs::path&) { chmod_to(folder, 0777); },
       "{folder}: 其他用户可写的目录，请运行 chmod go-w '" + (dir.path() / "my app").string() +
           "'\\''s'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.applies) continue;
    const fs::path folder = dir.path() / c.folder_name;
    const fs::path file = folder / "app.so";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    velkor::test::write_file(file, "library");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    c.open_up(folder, file);
    std::string refused = c.refused;
    for (const auto& [mark, path] : {std::pair{"{folder}", folder}, {"{file}", file}}) {
      for (auto at = refused.find(mark); at != std::string::npos; at = refused.find(mark)) {
        refused.replace(at, std::string_view(mark).size(), path.string());
      }
    }
    const auto why = not_own_path(dir.path(), file);
    if (refused.empty()) {
      EXPECT_EQ(why, std::nullopt) << *why;
    } else {
      EXPECT_EQ(why, std::optional(refused));
    }
  }
  if (!own_group_private) GTEST_SKIP() << "this account's group is shared: its cases were left out";
}

// The program reads its own file and nothing else at the name: a link is not followed, and a
// file of another account, with another name or open to others' writing is not read.
TEST(ReadProgramFile, ReadsOnlyTheProgramsOwnFileWithoutFollowingALink) {
  const bool root = ::geteuid() == 0;
  velkor::test::TempDir dir;
  const fs::path secret = dir.path() / "secret.txt";
  velkor::test::write_file(secret, "private words");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string refused;  // after "<path>: "; empty: read
    bool needs_root = false;
  };
  const Case cases[] = {
      {"own file", [](const fs::path& p) { velkor::test::write_file(p, "own words"); }, ""},
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(secret, p); },
       "是符号链接，不跟随"},
      {"open to all",
       [](const fs::path& p) {
         velkor::test::write_file(p, "own words");
         ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
       },
       "其他用户可写的文件，请运行 chmod go-w {path}"},
      {"hard link", [&](const fs::path& p) { fs::create_hard_link(secret, p); },
       "有其他硬链接的文件"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "不是普通文件"},
      {"longer than the limit",
       [](const fs::path& p) { velkor::test::write_file(p, "0123456789"); }, "超过 9B 上限"},
      {"another account's file",
       [](const fs::path& p) {
         velkor::test::write_file(p, "their words");
         give_away(p);
       },
       "其他用户的文件（uid=65534）", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    const fs::path path = dir.path() / ("file-" + std::to_string(round++));
    c.plant(path);
    const auto read = read_program_file(path, 9);
    if (c.refused.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, "own words");
      continue;
    }
    ASSERT_FALSE(read) << "read: " << *read;
    std::string refused = c.refused;
    if (const auto at = refused.find("{path}"); at != std::string::npos) {
      refused.replace(at, 6, path.string());
    }
    EXPECT_EQ(read.error(), path.string() + ": " + refused);
  }
  if (!root) GTEST_SKIP() << "another account's file was left out: giving one needs root";
}

}  // namespace
}  // namespace velkor::os
