/*
 * Tests the rule of what the program takes for its own: claim_own_folder, foreign_entry_reason,
 * not_own_path, others_can_write, set_aside_at and read_own_file. Each test runs a table of cases,
 * each under SCOPED_TRACE and on a fresh path, so one case's leftovers cannot decide another.
 * Cases that need another account's entry run only as root, which gives entries to uid 65534 with
 * lchown. A test that leaves cases out still checks the rest, then ends with GTEST_SKIP to report
 * what was left out. The group tests read /etc/passwd and /etc/group directly to find a group for
 * each branch of the group rule.
 */
#include "os/own_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/scoped.h"

namespace velkor::os {
namespace {

namespace fs = std::filesystem;

// The account the tests give what "another account" left: nobody's.
constexpr uid_t kOtherAccount = 65534;

// lchown changes the owner of the entry itself, so a symbolic link is given away rather than what
// it leads to; only root may give an entry to another uid, which is why the cases that call this
// need root.
void give_away(const fs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), kOtherAccount, kOtherAccount), 0) << path;
}

// What stands at an app's folder before it is handed out, and what the claim makes of it.
TEST(ClaimOwnFolder, OnlyAFolderOfTheProgramsOwnIsKeptEverythingElseIsSetAside) {
  const bool root = ::geteuid() == 0;
  velkor::test::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directory(outside);
  // The link and hard-link cases point at this folder and file; the check at the end shows the
  // claim never wrote through them.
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
  // Each case plants its entry at its own name under "data", whose parent folder is made here
  // first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    const fs::path path = dir.path() / "data" / c.name;
    fs::create_directories(path.parent_path());
    c.plant(path);
    struct stat before {};
    // existed is false only for "missing", where a new folder is made and there is no earlier
    // inode to compare.
    const bool existed = ::lstat(path.c_str(), &before) == 0;

    // Whatever was planted, the claim must leave a directory of the effective uid at the path.
    const auto claimed = claim_own_folder(path);
    ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "no folder made";
    EXPECT_TRUE(S_ISDIR(after.st_mode)) << std::oct << after.st_mode;
    EXPECT_EQ(after.st_uid, ::geteuid());
    if (c.reason.empty()) {
      EXPECT_FALSE(claimed->has_value()) << "set aside: " << (*claimed)->reason;
      if (existed) {
        // The same inode shows the program's own folder was kept in place with its content, not
        // set aside and remade.
        EXPECT_EQ(after.st_ino, before.st_ino) << "the own folder was replaced";
      } else {
        // A folder made from nothing has mode 0700 exactly, with no bit for group or others.
        EXPECT_EQ(after.st_mode & 07777, 0700u);
      }
      continue;
    }
    ASSERT_TRUE(claimed->has_value()) << "kept";
    const SetAside& aside = **claimed;
    EXPECT_EQ(aside.path, path);
    EXPECT_EQ(aside.reason, c.reason);
    // The owner comes from lstat before the claim, so for a link it is the link's own owner, not
    // its target's.
    EXPECT_EQ(aside.owner, before.st_uid);
    // This holds in the own-file case too: the file went aside and an empty folder stands at its
    // name.
    EXPECT_TRUE(fs::is_empty(path)) << "the fresh folder holds something";
    if (c.moved) {
      EXPECT_NE(after.st_ino, before.st_ino) << "the entry itself was kept";
      // No "moved-" name is taken in this folder, so the first candidate is used, without a random
      // suffix.
      EXPECT_EQ(aside.moved_to, path.parent_path() / ("moved-" + path.filename().string()));
      struct stat moved {};
      ASSERT_EQ(::lstat(aside.moved_to.c_str(), &moved), 0) << aside.moved_to;
      // The entry at the new name keeps its inode: it was renamed, not copied.
      EXPECT_EQ(moved.st_ino, before.st_ino) << "another entry at " << aside.moved_to;
    } else {
      // Link cases carry moved = false: a link is removed, so moved_to stays empty.
      EXPECT_TRUE(aside.moved_to.empty()) << aside.moved_to;
    }
  }
  // What a link or a hard link named is untouched.
  EXPECT_EQ(velkor::test::read_file(outside / "theirs.txt"), "theirs");
  // The skip comes after every check, so the cases that ran still count and the skip records those
  // left out.
  if (!root) GTEST_SKIP() << "another account's entries were left out: giving one needs root";
}

TEST(ForeignEntryReason, OwnerAndLinksDecide) {
  velkor::test::TempDir dir;
  const fs::path file = dir.path() / "file";
  velkor::test::write_file(file, "x");
  struct stat info {};
  ASSERT_EQ(::lstat(file.c_str(), &info), 0);
  EXPECT_EQ(foreign_entry_reason(info), std::nullopt);
  // Only st_uid changes here; root's entries count as the program's own.
  info.st_uid = 0;
  EXPECT_EQ(foreign_entry_reason(info), std::nullopt) << "root's";
  info.st_uid = ::geteuid();
  // Two links on a regular file, against the default names_here of 1, give the hard-link reason.
  info.st_nlink = 2;
  EXPECT_EQ(foreign_entry_reason(info), "有其他硬链接的文件");
  info.st_mode = S_IFDIR | 0700;
  // The same two links on a directory are not counted.
  EXPECT_EQ(foreign_entry_reason(info), std::nullopt) << "a folder's links are its entries";
  // When the test runs as 65534 itself, that uid is the program's own and would pass, so the
  // foreign cases are left out.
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
  // Whether a case can apply depends on this machine's groups, judged by the function under test.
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
         // Giving the file a group the account is not in needs root, and the case means something
         // only when that group is shared.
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
    // Each case starts from a 0700 folder and a 0600 file, so only open_up opens anything.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    velkor::test::write_file(file, "library");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    c.open_up(folder, file);
    std::string refused = c.refused;
    // The placeholders become the real paths; a refusal names its path twice, hence the loop over
    // every occurrence.
    for (const auto& [mark, path] : {std::pair{"{folder}", folder}, {"{file}", file}}) {
      for (auto at = refused.find(mark); at != std::string::npos; at = refused.find(mark)) {
        refused.replace(at, std::string_view(mark).size(), path.string());
      }
    }
    // The folder passed is the test's own temporary folder, so both it and the case's folder lie
    // on the way to the file.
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
TEST(ReadOwnFile, ReadsOnlyTheProgramsOwnFileWithoutFollowingALink) {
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
  // round gives each case a name of its own.
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    const fs::path path = dir.path() / ("file-" + std::to_string(round++));
    c.plant(path);
    // Limit 9: "own words" is exactly 9 bytes and is read; "0123456789" is 10 bytes and refused.
    const auto read = read_own_file(path, 9);
    if (c.refused.empty()) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(*read, "own words");
      continue;
    }
    ASSERT_FALSE(read) << "read: " << *read;
    std::string refused = c.refused;
    if (const auto at = refused.find("{path}"); at != std::string::npos) {
      // 6 is the length of "{path}".
      refused.replace(at, 6, path.string());
    }
    EXPECT_EQ(read.error().text, path.string() + ": " + refused);
  }
  if (!root) GTEST_SKIP() << "another account's file was left out: giving one needs root";
}

// The fields of each line of a colon-separated system file (/etc/passwd, /etc/group), read
// here without the C library's lookups that the code under test uses.
std::vector<std::vector<std::string>> system_file_lines(const char* path) {
  std::vector<std::vector<std::string>> lines;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    // Blank lines and comment lines carry no fields.
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream parts(line);
    std::string field;
    while (std::getline(parts, field, ':')) fields.push_back(field);
    // Splitting on ':' gives no field after a trailing colon, so a group line ending in an empty
    // member list would have three fields; the empty fourth is added so group[3] exists.
    if (line.back() == ':') fields.emplace_back();
    lines.push_back(std::move(fields));
  }
  return lines;
}

// Groups of the machine for each case of the group rule, found in /etc/group and /etc/passwd.
struct MachineGroups {
  std::optional<gid_t> private_group;   // no account but the program's has or lists it
  std::optional<gid_t> shared_primary;  // another account's primary group, listing nobody
  std::optional<gid_t> shared_member;   // lists another account among its members
  gid_t unknown = 0;                    // no group has this id
};

MachineGroups machine_groups() {
  const auto users = system_file_lines("/etc/passwd");
  const auto groups = system_file_lines("/etc/group");
  const auto uid_of = [&](const std::string& name) -> std::optional<uid_t> {
    for (const auto& user : users) {
      // The first passwd line with that name gives its uid from the third field.
      if (user.size() > 3 && user[0] == name) return static_cast<uid_t>(std::stoul(user[2]));
    }
    return std::nullopt;
  };
  MachineGroups found;
  // highest is the largest gid seen, from which an id no listed group has is derived.
  gid_t highest = 0;
  for (const auto& group : groups) {
    if (group.size() < 4) continue;
    const auto gid = static_cast<gid_t>(std::stoul(group[2]));
    highest = std::max(highest, gid);
    bool other_primary = false;
    for (const auto& user : users) {
      if (user.size() > 3 && static_cast<gid_t>(std::stoul(user[3])) == gid &&
          !is_program_account(static_cast<uid_t>(std::stoul(user[2])))) {
        other_primary = true;
      }
    }
    bool other_member = false;
    std::stringstream members(group[3]);
    std::string member;
    while (std::getline(members, member, ',')) {
      const auto uid = uid_of(member);
      // A member name missing from /etc/passwd counts as another account.
      if (!member.empty() && (!uid || !is_program_account(*uid))) other_member = true;
    }
    // The first group of each kind is kept; a group listing another account counts as
    // shared_member whether or not it is also someone's primary group.
    if (!other_primary && !other_member && !found.private_group) found.private_group = gid;
    if (other_primary && !other_member && !found.shared_primary) found.shared_primary = gid;
    if (other_member && !found.shared_member) found.shared_member = gid;
  }
  // If the largest gid in /etc/group is 65534, unknown is 66534, above every group listed there.
  found.unknown = highest + 1000;
  return found;
}

// Group write is harmless only when the group has no member but the program's accounts; the
// others' bit never is.
TEST(OthersCanWrite, TheOthersBitAlwaysAndTheGroupBitOnlyForAGroupOthersShare) {
  const MachineGroups groups = machine_groups();
  const struct {
    const char* name;
    std::optional<gid_t> gid;
    mode_t mode;
    bool writable;
  } cases[] = {
      {"others' bit, private group", groups.private_group, 0757, true},
      {"others' bit, group bit clear", groups.shared_primary, 0706, true},
      {"group bit, private group", groups.private_group, 0775, false},
      {"group bit, another account's primary group", groups.shared_primary, 0770, true},
      {"group bit, a group listing another account", groups.shared_member, 0770, true},
      {"group bit, a group that cannot be looked up", groups.unknown, 0770, true},
      {"no write bit, shared group", groups.shared_primary, 0755, false},
  };
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case whose kind of group this machine lacks is named in the skip instead of run.
    if (!c.gid) {
      skipped.emplace_back(c.name);
      continue;
    }
    struct stat info {};
    // Only a stat record is built, with no file behind it: others_can_write judges mode, owner and
    // group alone.
    info.st_mode = S_IFDIR | c.mode;
    info.st_uid = ::geteuid();
    info.st_gid = *c.gid;
    EXPECT_EQ(others_can_write(info), c.writable)
        << "gid " << *c.gid << ", mode " << std::oct << c.mode;
  }
  if (!skipped.empty()) {
    std::string names;
    for (const auto& name : skipped) names += " [" + name + "]";
    GTEST_SKIP() << "this machine has no group for" << names;
  }
}

// Names another account took in advance, when the folder was open to it: the entry is set aside
// all the same, under a name no account can guess.
TEST(SetAsideAt, NoNameTakenInAdvanceKeepsAnEntryInPlace) {
  velkor::test::TempDir dir;
  const struct {
    const char* name;
    std::string entry;
    int taken;  // "moved-<entry>", then "-2" ... "-<taken>"
  } cases[] = {
      {"the first name free", "velkor.db", 0},
      {"the first name taken", "keys.json", 1},
      {"a hundred names taken", "velkor.db-wal", 100},
      {"a name as long as a name may be", std::string(255, 'n'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first 20 characters name a folder for each case, keeping the folder name short even for
    // the 255-character entry.
    const fs::path folder = dir.path() / c.entry.substr(0, 20);
    fs::create_directory(folder);
    velkor::test::write_file(folder / c.entry, "theirs");
    // For "keys.json" with taken = 2 this makes "moved-keys.json" and "moved-keys.json-2".
    for (int k = 1; k <= c.taken; ++k) {
      const std::string taken = "moved-" + c.entry + (k > 1 ? "-" + std::to_string(k) : "");
      fs::create_directory(folder / taken);
      // As root the taken names belong to another account, and set_aside_at must still never
      // replace them.
      if (::geteuid() == 0) give_away(folder / taken);
    }
    struct stat before {};
    ASSERT_EQ(::lstat((folder / c.entry).c_str(), &before), 0);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto aside = set_aside_at(fd, c.entry, S_IFREG);
    ::close(fd);
    ASSERT_TRUE(aside.has_value()) << aside.error().message();
    // symlink_status follows nothing, so a link left at the name would still be seen.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / c.entry))) << "still at its name";
    struct stat moved {};
    ASSERT_EQ(::lstat((folder / *aside).c_str(), &moved), 0) << *aside;
    EXPECT_EQ(moved.st_ino, before.st_ino) << *aside << " is another entry";
    EXPECT_TRUE(aside->starts_with("moved-")) << *aside;
    // 255 'n' with "moved-" is 261 bytes, above the 255 the test allows, so even with no name
    // taken it is cut and suffixed; a name under 200 bytes with nothing taken gets the plain
    // "moved-" name.
    if (c.taken == 0 && c.entry.size() < 200) {
      EXPECT_EQ(*aside, "moved-" + c.entry);
    } else {
      // "-" and 16 hexadecimal digits after the name, cut to fit.
      ASSERT_GT(aside->size(), 17u) << *aside;
      EXPECT_LE(aside->size(), 255u) << *aside;
      // The last 17 characters: a dash and 16 hexadecimal digits.
      const std::string suffix = aside->substr(aside->size() - 17);
      EXPECT_EQ(suffix[0], '-') << *aside;
      EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef", 1), std::string::npos) << *aside;
    }
    EXPECT_EQ(velkor::test::read_file(folder / *aside), "theirs");
  }
}

// What the store and the trust store read is checked on the descriptor they read through.
TEST(ReadOwnFile, OnlyARegularFileOfTheProgramsAccountsWithOneNameIsRead) {
  const bool root = ::geteuid() == 0;
  velkor::test::TempDir dir;
  const fs::path outside = dir.path() / "outside.json";
  velkor::test::write_file(outside, "outside");
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string refusal;  // empty: read; otherwise what follows "<path>: "
    // The code matters only for a refusal; root's file is read, so its 0 is never compared.
    int error = EPERM;
    bool needs_root = false;
  } cases[] = {
      {"the program's own file", [](const fs::path& p) { velkor::test::write_file(p, "own"); }, ""},
      {"root's file",
       [](const fs::path& p) {
         velkor::test::write_file(p, "own");
         ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
       },
       "", 0, true},
      {"another account's file",
       [](const fs::path& p) {
         velkor::test::write_file(p, "theirs");
         give_away(p);
       },
       "其他用户的文件（uid=65534）", EPERM, true},
      {"a hard link", [&](const fs::path& p) { fs::create_hard_link(outside, p); },
       "有其他硬链接的文件"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "不是普通文件"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "不是普通文件"},
      {"a link", [&](const fs::path& p) { fs::create_symlink(outside, p); }, "是符号链接，不跟随",
       ELOOP},
      {"a missing file", [](const fs::path&) {}, "No such file or directory", ENOENT},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    const fs::path path = dir.path() / ("keys-" + std::to_string(++n) + ".json");
    c.plant(path);
    // A 1 MiB limit, so no case here is refused for size.
    const auto read = read_own_file(path, 1 << 20);
    if (c.refusal.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().text;
      EXPECT_EQ(*read, "own");
      continue;
    }
    ASSERT_FALSE(read.has_value()) << "read: " << *read;
    EXPECT_EQ(read.error().code.value(), c.error) << read.error().text;
    EXPECT_TRUE(read.error().text.starts_with(path.string() + ": ")) << read.error().text;
    // The refusal only has to appear in the text, which for a missing file is the system's own
    // message.
    EXPECT_NE(read.error().text.find(c.refusal), std::string::npos) << read.error().text;
  }
  // No case wrote through the link or the hard link to the outside file.
  EXPECT_EQ(velkor::test::read_file(outside), "outside");
  if (!root) GTEST_SKIP() << "another account's and root's files were left out: needs root";
}

// A folder of the program's own that others can write is closed when it is handed out, so
// that what the program puts there stays its own.
TEST(ClaimOwnFolder, AnOwnFolderOthersCanWriteIsClosedNotReplaced) {
  velkor::test::TempDir dir;
  const fs::path path = dir.path() / ".vkp-cache";
  fs::create_directory(path);
  velkor::test::write_file(path / "kept", "kept");
  // Opened to all, the program's own folder is one that others can write.
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);

  const auto claimed = claim_own_folder(path);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().message();
  EXPECT_FALSE(claimed->has_value()) << "set aside: " << (*claimed)->reason;
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  // The same inode with its content kept: the folder was closed in place, not set aside.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the own folder was replaced";
  // Every group and others bit is taken off, so 0777 becomes 0700.
  EXPECT_EQ(after.st_mode & 07777, 0700u) << std::oct << after.st_mode;
  EXPECT_EQ(velkor::test::read_file(path / "kept"), "kept");
}

}  // namespace
}  // namespace velkor::os
