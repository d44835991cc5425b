#include "console/src/app/location.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console/src/app/folder_lock.h"
#include "os/own_entry.h"
#include "testing/files.h"
#include "testing/scoped.h"

namespace velkor::console {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMoveHint =
    "请将程序所在的文件夹移动到普通目录（如 /srv/velkor 或 ~/velkor）后重新启动。";

std::string desktop_text() { return "程序不能放在桌面。\n\n" + std::string(kMoveHint); }
std::string system_text(std::string_view folder) {
  return "程序不能放在系统目录（" + std::string(folder) + "）下。\n\n" + std::string(kMoveHint);
}

TEST(ProgramLocation, RefusesTheRootTheDesktopAndSystemFoldersOnly) {
  const LocationEnv home{.home = "/home/ann", .xdg_desktop_dir = std::nullopt};
  const LocationEnv xdg{.home = "/home/ann", .xdg_desktop_dir = "/data/ann/desk/"};
  const LocationEnv none{};
  const std::string accepted;  // an empty expectation: the folder is accepted
  struct Case {
    std::string exe;
    LocationEnv env;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"/velkor", home,
       "程序不能直接放在文件系统根目录（/）。\n\n请新建一个文件夹（如 /srv/velkor），把 "
       "velkor 移进去后再启动。"},
      {"velkor", home, "程序路径异常（无父目录）"},
      {"/home/ann/Desktop/velkor", home, desktop_text()},
      {"/home/ann/Desktop/tools/bot/velkor", home, desktop_text()},
      {"/home/ann/桌面/bot/velkor", home, desktop_text()},
      {"/home/ann//Desktop/./bot/velkor", home, desktop_text()},
      {"/home/ann/Desktop/bot/velkor", LocationEnv{.home = "/home/ann/"}, desktop_text()},
      {"/data/ann/desk/bot/velkor", xdg, desktop_text()},
      {"/data/ann/desk/bot/velkor", home, accepted},
      {"/home/ann/Desktop/bot/velkor", none, accepted},
      {"/home/ann/Desktop/bot/velkor", LocationEnv{.home = "relative/ann"}, accepted},
      {"/home/ann/Desktops/bot/velkor", home, accepted},
      {"/home/ann/desktop/bot/velkor", home, accepted},  // names are case-sensitive
      {"/home/ann/bot/velkor", home, accepted},
      {"/usr/velkor", home, system_text("/usr")},
      {"/usr/local/velkor/velkor", home, system_text("/usr")},
      {"/bin/x/velkor", home, system_text("/bin")},
      {"/sbin/x/velkor", home, system_text("/sbin")},
      {"/lib/x/velkor", home, system_text("/lib")},
      {"/lib64/x/velkor", home, system_text("/lib64")},
      {"/etc/velkor/velkor", home, system_text("/etc")},
      {"/boot/x/velkor", home, system_text("/boot")},
      {"/proc/x/velkor", home, system_text("/proc")},
      {"/sys/x/velkor", home, system_text("/sys")},
      {"/dev/shm/x/velkor", home, system_text("/dev")},
      {"/var/lib/velkor/velkor", home, system_text("/var")},
      {"/opt/velkor/velkor", home, system_text("/opt")},
      {"/usr-tools/velkor", home, accepted},
      {"/optional/velkor", home, accepted},
      {"/USR/x/velkor", home, accepted},
      {"/srv/velkor/velkor", home, accepted},
  };
  for (const auto& c : cases) {
    const auto root = check_program_location(c.exe, c.env);
    if (c.refusal.empty()) {
      ASSERT_TRUE(root.has_value()) << c.exe << ": " << root.error();
      EXPECT_EQ(*root, fs::path(c.exe).lexically_normal().parent_path()) << c.exe;
    } else {
      ASSERT_FALSE(root.has_value()) << c.exe;
      EXPECT_EQ(root.error(), c.refusal) << c.exe;
    }
  }
}

// The running executable's path has its links resolved (/proc/self/exe) while HOME and
// XDG_DESKTOP_DIR may name the desktop through links: the same folder is refused either way.
TEST(ProgramLocation, ADesktopReachedThroughALinkIsRefusedToo) {
  velkor::test::TempDir dir;
  const auto base = dir.path();
  for (const char* folder :
       {"ann/Desktop/bot", "ann/desk-data/bot", "ann/elsewhere/bot", "ann/tools/bot", "bob"}) {
    fs::create_directories(base / folder);
  }
  fs::create_directory_symlink(base / "ann", base / "ann-link");               // a linked home
  fs::create_directory_symlink("../ann/desk-data", base / "bob" / "Desktop");  // a linked Desktop
  fs::create_directory_symlink(base / "ann" / "elsewhere", base / "desk-link");

  const LocationEnv linked_home{.home = (base / "ann-link").string()};
  const LocationEnv real_home{.home = (base / "ann").string()};
  const LocationEnv bob{.home = (base / "bob").string()};
  const LocationEnv linked_xdg{.home = (base / "bob").string(),
                               .xdg_desktop_dir = (base / "desk-link").string()};
  struct Case {
    fs::path exe;
    LocationEnv env;
    bool refused;
  };
  const std::vector<Case> cases = {
      {base / "ann/Desktop/bot/velkor", linked_home, true},
      {base / "ann-link/Desktop/bot/velkor", real_home, true},
      {base / "ann/desk-data/bot/velkor", bob, true},
      {base / "ann/elsewhere/bot/velkor", linked_xdg, true},
      {base / "ann/tools/bot/velkor", linked_home, false},
      {base / "ann/Desktop/bot/velkor", bob, false},
  };
  for (const auto& c : cases) {
    const auto root = check_program_location(c.exe, c.env);
    if (c.refused) {
      ASSERT_FALSE(root.has_value()) << c.exe;
      EXPECT_EQ(root.error(), desktop_text()) << c.exe;
    } else {
      EXPECT_TRUE(root.has_value()) << c.exe << ": " << root.error();
    }
  }
}

class ProgramFolder : public testing::Test {
 protected:
  std::string unwritable_text() const {
    return "当前目录不可写：" + root_.string() +
           "\n\n请将程序移动到可写的普通文件夹（如 ~/velkor）后重新启动。";
  }
  velkor::test::TempDir dir_;
  fs::path root_ = dir_.path();
};

TEST_F(ProgramFolder, CreatesTheEightFoldersAndLeavesNoProbe) {
  ASSERT_TRUE(prepare_program_folder(root_));
  for (const auto folder : kProgramFolders) EXPECT_TRUE(fs::is_directory(root_ / folder)) << folder;
  EXPECT_FALSE(fs::exists(root_ / kWriteProbeName));
}

TEST_F(ProgramFolder, NewFoldersAreTheOwnersAloneWhateverTheUmask) {
  velkor::test::ScopedUmask umask(0);
  ASSERT_TRUE(prepare_program_folder(root_));
  for (const auto folder : kProgramFolders) {
    EXPECT_EQ(velkor::test::mode_bits(root_ / folder), 0700) << folder;
  }
}

// The program tells a second copy from a folder it cannot lock by the kind of the failure.
TEST_F(ProgramFolder, TheLockTellsASecondCopyFromAFolderItCannotLock) {
  {
    auto first = lock_program_folder(root_);
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = lock_program_folder(root_);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), core::ErrorKind::kBusy) << second.error();
    EXPECT_EQ(second.error().text(),
              "VelkorBot 已在此目录运行：" + root_.string() +
                  "\n\n同一目录只能运行一份程序，请先停止正在运行的那一份。");
  }
  EXPECT_TRUE(lock_program_folder(root_).has_value()) << "released with its holder";

  const fs::path missing = root_ / "missing";
  auto unavailable = lock_program_folder(missing);
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().kind(), core::ErrorKind::kFailed) << unavailable.error();
  EXPECT_EQ(unavailable.error().text(), unwritable_folder_text(missing));
}

// Whoever can write the program folder can put files where the program opens its own: a
// folder others can write, or the group when another account shares it, is refused with the
// command that fixes it. The group write a private group gives (umask 002) is accepted.
TEST_F(ProgramFolder, AFolderOtherAccountsCanWriteIsRefusedWithTheCommandThatFixesIt) {
  const fs::path odd = root_ / "it's a folder";
  fs::create_directory(odd);
  const fs::path plain = root_ / "velkor-home";
  fs::create_directory(plain);
  // nobody's primary group is shared with an account that is not the program's.
  constexpr gid_t kShared = 65534;
  const gid_t own_group = ::getegid();
  const struct {
    fs::path folder;
    mode_t mode;
    gid_t group;
    std::string command;  // empty: accepted
  } cases[] = {
      {plain, 0700, kShared, ""},
      {plain, 0755, kShared, ""},
      // Not writable at all: refused later, as a folder it cannot write.
      {plain, 0555, kShared, ""},
      {plain, 0775, own_group, ""},
      {plain, 0775, kShared, "chmod go-w " + plain.string()},
      {plain, 0757, own_group, "chmod go-w " + plain.string()},
      {plain, 0777, kShared, "chmod go-w " + plain.string()},
      {plain, 01777, own_group, "chmod go-w " + plain.string()},
      {odd, 0777, own_group, "chmod go-w '" + root_.string() + "/it'\\''s a folder'"},
  };
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << std::dec << " group " << c.group);
    if (::chown(c.folder.c_str(), static_cast<uid_t>(-1), c.group) != 0 ||
        (c.group == own_group && (c.mode & S_IWGRP) != 0 && !os::group_is_private(c.group))) {
      skipped.push_back(std::to_string(c.group));
      continue;
    }
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0) << c.folder;
    const auto checked = check_program_folder_writers(c.folder);
    if (c.command.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << "accepted";
    EXPECT_EQ(checked.error(), "程序目录可被其他用户写入：" + c.folder.string() +
                                   "\n\n请执行以下命令去掉其他用户的写权限后重新启动：\n" +
                                   c.command);
  }
  if (!skipped.empty()) {
    GTEST_SKIP() << "groups this account cannot give a folder, or that are not private: "
                 << skipped.front();
  }
}

// Holds an exclusive lock on the file at `path` through a read-only descriptor, as another
// account that may only read the file can; the lock ends with the object.
class ReadOnlyHolder {
 public:
  explicit ReadOnlyHolder(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~ReadOnlyHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Only a lock file no other account can open counts: anything else at its name is replaced,
// even while someone holds a lock on it through a read-only descriptor, and what it led to is
// left alone.
TEST_F(ProgramFolder, ALockFileAnotherAccountCouldHoldIsReplaced) {
  const fs::path lock_file = root_ / kFolderLockName;
  velkor::test::TempDir elsewhere;
  const fs::path outside = elsewhere.path() / "outside";
  struct Case {
    std::string name;
    std::function<fs::path()> plant;  // what stands at the name; returns the file to hold
    std::vector<std::string> left;    // the folder's names besides the lock file afterwards
    std::string said = {};            // why what was deleted was not the program's own
  };
  std::vector<Case> cases = {
      {"an older version's file of mode 0644",
       [&] {
         velkor::test::write_file(lock_file, "");
         ::chmod(lock_file.c_str(), 0644);
         return lock_file;
       },
       {}},
      {"a private file with a second name",
       [&] {
         velkor::test::write_file(lock_file, "");
         ::chmod(lock_file.c_str(), 0600);
         fs::create_hard_link(lock_file, root_ / "second-name");
         return root_ / "second-name";
       },
       {"second-name"},
       "有其他硬链接的文件"},
      {"a link to a file elsewhere",
       [&] {
         velkor::test::write_file(outside, "kept");
         ::chmod(outside.c_str(), 0644);
         fs::create_symlink(outside, lock_file);
         return outside;
       },
       {},
       "符号链接"},
      {"a FIFO",
       [&] {
         ::mkfifo(lock_file.c_str(), 0600);
         return lock_file;
       },
       {},
       "FIFO"},
  };
  if (::geteuid() == 0) {  // giving a file to another user needs root
    cases.push_back({"another user's private file",
                     [&] {
                       velkor::test::write_file(lock_file, "");
                       ::chmod(lock_file.c_str(), 0600);
                       ::chown(lock_file.c_str(), 65534, 65534);
                       return lock_file;
                     },
                     {},
                     "其他用户的文件"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : names_in(root_)) fs::remove(root_ / name);
    ReadOnlyHolder holder(c.plant());
    ASSERT_TRUE(holder.held()) << "the planted file could not be locked";

    auto lock = lock_program_folder(root_);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    struct stat info {};
    ASSERT_EQ(::lstat(lock_file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << std::oct << info.st_mode;
    EXPECT_EQ(info.st_mode & 07777, 0600u) << std::oct << info.st_mode;
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_nlink, 1u);
    // Deleting what was not the program's own is said, as every other set-aside.
    if (c.said.empty()) {
      EXPECT_TRUE(lock->set_aside().empty()) << lock->set_aside().front().reason;
    } else {
      ASSERT_EQ(lock->set_aside().size(), 1u);
      EXPECT_EQ(lock->set_aside().front().path, lock_file);
      EXPECT_TRUE(lock->set_aside().front().moved_to.empty()) << lock->set_aside().front().moved_to;
      EXPECT_EQ(lock->set_aside().front().reason, c.said);
    }
    auto second = lock_program_folder(root_);
    ASSERT_FALSE(second.has_value()) << "a second copy took the replaced lock";
    EXPECT_EQ(second.error().kind(), core::ErrorKind::kBusy) << second.error();

    auto left = c.left;
    left.insert(left.begin(), std::string(kFolderLockName));
    EXPECT_EQ(names_in(root_), left);
  }
  EXPECT_EQ(velkor::test::read_file(outside), "kept") << "the link's target was written";
  EXPECT_EQ(velkor::test::mode_bits(outside), 0644);
}

// Copies started at once in a folder whose lock file is an older version's all replace it: one
// of them ends up holding the folder, the others are told it is held.
TEST_F(ProgramFolder, CopiesReplacingTheSameLockFileAtOnceEndWithOneHolder) {
  constexpr int kRounds = 20;
  constexpr int kCopies = 4;
  const fs::path lock_file = root_ / kFolderLockName;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(lock_file);
    velkor::test::write_file(lock_file, "");
    ::chmod(lock_file.c_str(), 0644);
    int start[2], results[2], release[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::vector<pid_t> copies;
    for (int i = 0; i < kCopies; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        char byte;
        ::close(start[1]);
        ::close(release[1]);
        (void)!::read(start[0], &byte, 1);  // until the parent closes its end
        auto lock = lock_program_folder(root_);
        byte = lock ? 'L' : lock.error().is(core::ErrorKind::kBusy) ? 'B' : 'F';
        (void)!::write(results[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);  // held until the parent has every answer
        ::_exit(0);
      }
      ASSERT_GT(child, 0);
      copies.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);
    std::string answers;
    char byte;
    while (answers.size() < kCopies && ::read(results[0], &byte, 1) == 1) answers += byte;
    ::close(release[1]);
    for (const pid_t child : copies) ::waitpid(child, nullptr, 0);
    for (const int fd : {results[0], results[1], release[0]}) ::close(fd);
    std::sort(answers.begin(), answers.end());
    ASSERT_EQ(answers, "BBBL") << "round " << round << ": each copy's answer (L held, B busy)";
  }
}

// A folder at the probe's or the lock file's name (another account's, left while the program
// folder was open) is set aside, said, and the start goes on: the folder can be written.
TEST_F(ProgramFolder, AFolderAtTheProbesOrTheLockFilesNameIsSetAside) {
  const bool root = ::geteuid() == 0;
  for (const std::string_view name : {kWriteProbeName, kFolderLockName}) {
    SCOPED_TRACE(name);
    const fs::path entry = root_ / name;
    fs::create_directories(entry / "inside");
    velkor::test::write_file(entry / "inside" / "kept", "kept");
    if (root) {
      ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
    }
    std::optional<os::SetAside> aside;
    std::optional<FolderLock> lock;
    if (name == kWriteProbeName) {
      auto prepared = prepare_program_folder(root_);
      ASSERT_TRUE(prepared.has_value()) << prepared.error();
      aside = *prepared;
      EXPECT_TRUE(fs::is_directory(root_ / "apps")) << "the folders were not made";
    } else {
      auto locked = lock_program_folder(root_);
      ASSERT_TRUE(locked.has_value()) << locked.error();
      ASSERT_EQ(locked->set_aside().size(), 1u);
      aside = locked->set_aside().front();
      lock.emplace(std::move(*locked));
      auto second = lock_program_folder(root_);
      ASSERT_FALSE(second.has_value()) << "a second copy took the lock too";
      EXPECT_EQ(second.error().kind(), core::ErrorKind::kBusy) << second.error();
    }
    ASSERT_TRUE(aside.has_value()) << "not said";
    EXPECT_EQ(aside->path, entry);
    EXPECT_EQ(aside->moved_to, root_ / ("moved-" + std::string(name)));
    EXPECT_EQ(aside->reason, root ? "其他用户的目录" : "目录");
    EXPECT_EQ(velkor::test::read_file(aside->moved_to / "inside" / "kept"), "kept");
  }
}

// What stands at the probe's name is removed, never written through: a link to another file
// (planted in a folder others could write) leaves that file as it was.
TEST_F(ProgramFolder, TheProbeRemovesALinkAtItsNameAndLeavesItsTargetAlone) {
  const fs::path target = dir_.path() / "someone-elses";
  velkor::test::write_file(target, "kept");
  fs::create_symlink(target, root_ / kWriteProbeName);
  auto prepared = prepare_program_folder(root_);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / kWriteProbeName)))
      << "an entry is left at the probe's name";
  EXPECT_EQ(velkor::test::read_file(target), "kept") << "the link's target was written through";
}

TEST_F(ProgramFolder, AReadOnlyFolderIsRefused) {
  fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  // Root writes anywhere: the check then runs in a child as an unprivileged user.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    }
    auto prepared = prepare_program_folder(root_);
    ::_exit(!prepared.has_value() && prepared.error() == unwritable_text() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProgramFolder, AFolderThatCannotBeCreatedIsNamed) {
  std::ofstream(root_ / "logs") << "a file where a folder belongs";
  auto prepared = prepare_program_folder(root_);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_TRUE(prepared.error().starts_with("初始化目录失败：")) << prepared.error();
  EXPECT_TRUE(prepared.error().ends_with("\n\n" + root_.string())) << prepared.error();
}

TEST(AppRootDir, IsTheCurrentFolderUntilRecordedAndThenNeverChanges) {
  EXPECT_EQ(app_root_dir(), fs::path("."));
  record_app_root("/srv/velkor");
  record_app_root("/srv/other");
  EXPECT_EQ(app_root_dir(), fs::path("/srv/velkor"));
}

}  // namespace
}  // namespace velkor::console
