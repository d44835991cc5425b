#include "console/src/app/private_files.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "console/src/app/location.h"
#include "os/data_protection.h"
#include "testing/files.h"
#include "testing/scoped.h"

namespace velkor::console {
namespace {

namespace fs = std::filesystem;
using velkor::test::mode_bits;

void write_with_mode(const fs::path& path, mode_t mode) {
  std::ofstream(path) << "x";
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A program folder as an older version left it: folders 0755, its files 0644.
class OlderFolder : public ::testing::Test {
 protected:
  OlderFolder() {
    for (const auto folder : kProgramFolders) {
      fs::create_directories(folders_.root / folder);
      ::chmod((folders_.root / folder).c_str(), 0755);
    }
  }

  std::map<fs::path, mode_t> tightened() const {
    std::map<fs::path, mode_t> out;
    for (const auto& t : tighten_program_files(folders_)) {
      EXPECT_FALSE(out.contains(t.path)) << "tightened twice: " << t.path;
      out[t.path] = t.old_mode;
    }
    return out;
  }

  velkor::test::TempDir dir_;
  Folders folders_ = Folders::under(dir_.path());
};

TEST_F(OlderFolder, TheProgramsFoldersAndItsOwnFilesLoseEveryBitForOthers) {
  const struct {
    fs::path path;
    mode_t mode;
  } files[] = {
      {folders_.logs / "velkor-console.log.2024-03-09", 0644},
      {folders_.db / "velkor.db", 0644},
      {folders_.db / "velkor.db-wal", 0664},
      {folders_.db / "velkor.db-shm", 0644},
      {folders_.db / "velkor.db-rows-3", 0640},
      {folders_.data / "console.url", 0604},
      {folders_.trust / "keys.json", 0644},
      {folders_.apps / "demo.vkp", 0644},
      {folders_.apps / ".demo.vkp.bak", 0666},
      {folders_.apps / "setuid.vkp", 04755},
  };
  for (const auto& f : files) write_with_mode(f.path, f.mode);

  const auto changed = tightened();
  for (const auto& f : files) {
    EXPECT_EQ(mode_bits(f.path), static_cast<int>(f.mode & 0700)) << f.path;
    EXPECT_EQ(changed.count(f.path), 1u) << f.path;
  }
  for (const auto folder : kProgramFolders) {
    EXPECT_EQ(mode_bits(folders_.root / folder), 0700) << folder;
    EXPECT_EQ(changed.at(folders_.root / folder), 0755u) << folder;
  }
  EXPECT_EQ(changed.size(), std::size(files) + kProgramFolders.size());

  EXPECT_TRUE(tighten_program_files(folders_).empty()) << "a second start changes nothing";
}

// Only what the program itself writes is changed: nothing through a link, nothing of another
// user, nothing below the folders (app data, the package cache, developer folders).
TEST_F(OlderFolder, LinksOtherUsersEntriesAndDeeperFilesAreLeftAlone) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directory(outside);
  write_with_mode(outside / "shared.txt", 0644);
  fs::create_symlink(outside / "shared.txt", folders_.logs / "velkor-console.log.link");
  fs::create_directory(folders_.data / "echo");
  write_with_mode(folders_.data / "echo" / "notes.txt", 0644);
  fs::create_directories(folders_.apps / ".vkp-cache" / "demo");
  write_with_mode(folders_.apps / ".vkp-cache" / "demo" / "manifest.json", 0644);
  fs::create_directory(folders_.dev / "echo");
  write_with_mode(folders_.dev / "echo" / "manifest.json", 0644);
  ::chmod(outside.c_str(), 0755);
  // The cache folder replaced by a link to a folder elsewhere: that folder keeps its mode.
  fs::remove_all(folders_.cache);
  fs::create_directory_symlink(outside, folders_.cache);
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    write_with_mode(folders_.db / "theirs.db", 0644);
    ASSERT_EQ(::chown((folders_.db / "theirs.db").c_str(), 65534, 65534), 0);
  }

  tightened();
  EXPECT_EQ(mode_bits(outside / "shared.txt"), 0644);
  EXPECT_EQ(mode_bits(outside), 0755);
  EXPECT_EQ(mode_bits(folders_.data / "echo" / "notes.txt"), 0644);
  EXPECT_EQ(mode_bits(folders_.apps / ".vkp-cache" / "demo" / "manifest.json"), 0644);
  EXPECT_EQ(mode_bits(folders_.dev / "echo" / "manifest.json"), 0644);
  if (as_root) {
    EXPECT_EQ(mode_bits(folders_.db / "theirs.db"), 0644);
  }
  // The folders around them are closed, which is what keeps them from others.
  for (const fs::path& folder : {folders_.data, folders_.apps, folders_.dev, folders_.logs}) {
    EXPECT_EQ(mode_bits(folder), 0700) << folder;
  }
}

// What another user may have planted while a folder was open to others: links, FIFOs and
// sockets directly inside logs, db, data, cache and trust go, each reported (a link where the
// program makes a folder of its own too); a developer's links in dev and apps, the folders in
// data and cache and everything below them stay.
TEST_F(OlderFolder, LinksAndSpecialFilesPlantedWhereTheProgramWritesAreRemoved) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directory(outside);
  write_with_mode(outside / "theirs.txt", 0644);
  const auto fifo = [](const fs::path& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0) << path;
  };
  const auto socket_file = [](const fs::path& path) {
    // A socket bound to the path leaves its entry behind when closed.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.native().size(), sizeof address.sun_path) << path;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
  };
  const struct {
    fs::path path;
    std::function<void(const fs::path&)> plant;
    std::string_view kind;  // empty: kept
  } cases[] = {
      {folders_.logs / "velkor-console.log.2024-03-10",
       [&](const fs::path& p) { fs::create_symlink(outside / "theirs.txt", p); }, "符号链接"},
      {folders_.logs / "elsewhere",
       [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }, "符号链接"},
      {folders_.db / "velkor.db-rows-1", fifo, "FIFO"},
      {folders_.db / "velkor.db-wal",
       [&](const fs::path& p) { fs::create_symlink(outside / "missing", p); }, "符号链接"},
      {folders_.data / "console.url",
       [&](const fs::path& p) { fs::create_symlink(outside / "theirs.txt", p); }, "符号链接"},
      {folders_.data / "listening", socket_file, "套接字"},
      {folders_.data / "pipe", fifo, "FIFO"},
      {folders_.cache / "update",
       [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }, "符号链接"},
      {folders_.cache / "webview",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_directory_symlink(outside / "missing", p);
       },
       "符号链接"},
      {folders_.cache / "velkor-tray.png", fifo, "FIFO"},
      {folders_.trust / "keys.json",
       [&](const fs::path& p) { fs::create_symlink(outside / "theirs.txt", p); }, "符号链接"},
      {folders_.trust / "dev_key.json", fifo, "FIFO"},
      // Kept: a developer's links, an app's own data, the folders themselves.
      {folders_.dev / "echo", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); },
       ""},
      {folders_.apps / "demo.vkp",
       [&](const fs::path& p) { fs::create_symlink(outside / "theirs.txt", p); }, ""},
      {folders_.data / "echo" / "link",
       [&](const fs::path& p) {
         fs::create_directory(p.parent_path());
         fs::create_symlink(outside / "theirs.txt", p);
       },
       ""},
      {folders_.data / "echo" / "pipe", fifo, ""},
      {folders_.cache / "unpacked" / "link",
       [&](const fs::path& p) {
         fs::create_directory(p.parent_path());
         fs::create_symlink(outside / "theirs.txt", p);
       },
       ""},
  };
  for (const auto& c : cases) c.plant(c.path);
  write_with_mode(folders_.db / "velkor.db", 0600);

  std::map<fs::path, std::string_view> removed;
  std::vector<CleaningFailure> failed;
  for (const auto& entry : remove_planted_entries(folders_, failed)) {
    EXPECT_FALSE(removed.contains(entry.path)) << "removed twice: " << entry.path;
    removed[entry.path] = entry.kind;
  }
  for (const auto& c : cases) {
    std::error_code ec;
    const bool there = fs::symlink_status(c.path, ec).type() != fs::file_type::not_found;
    if (c.kind.empty()) {
      EXPECT_TRUE(there) << "removed: " << c.path;
      EXPECT_FALSE(removed.contains(c.path)) << c.path;
    } else {
      EXPECT_FALSE(there) << "still there: " << c.path;
      EXPECT_EQ(removed[c.path], c.kind) << c.path;
    }
  }
  EXPECT_EQ(removed.size(), 12u);
  EXPECT_EQ(velkor::test::read_file(outside / "theirs.txt"), "x");
  EXPECT_EQ(mode_bits(outside / "theirs.txt"), 0644);
  EXPECT_TRUE(fs::is_regular_file(folders_.db / "velkor.db"));
  EXPECT_TRUE(fs::is_directory(folders_.data / "echo"));
  EXPECT_TRUE(failed.empty()) << failed.front().path << ": " << failed.front().reason;
  EXPECT_TRUE(remove_planted_entries(folders_, failed).empty()) << "a second start removes nothing";
}

// What stands at a name the program opens its own files at and is not a regular file of its
// own (a folder there turns the log or the message log off, a hard link writes elsewhere) is
// renamed out of the way, to a name the program never opens, with its content; everything else
// stays. A name taken already makes the new name one nobody could take in advance.
TEST_F(OlderFolder, FoldersAndOtherUsersFilesAtTheProgramsOwnFileNamesAreMovedAside) {
  const bool root = ::geteuid() == 0;
  const auto folder_with_a_file = [](const fs::path& path) {
    fs::create_directory(path);
    velkor::test::write_file(path / "inside", "kept");
  };
  const auto own_file = [](const fs::path& path) { write_with_mode(path, 0600); };
  const fs::path outside = dir_.path() / "outside";
  write_with_mode(outside, 0644);
  const auto hard_link = [&](const fs::path& path) { fs::create_hard_link(outside, path); };
  const auto their_file = [](const fs::path& path) {
    write_with_mode(path, 0644);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << path;
  };
  const struct {
    fs::path path;
    std::function<void(const fs::path&)> plant;
    std::string_view kind;  // empty: kept
    fs::path moved_to = {};
  } cases[] = {
      {folders_.db / "velkor.db-rows-1", folder_with_a_file, "目录"},
      {folders_.trust / "keys.json", hard_link, "有其他硬链接的文件",
       folders_.trust / "moved-keys.json"},
      {folders_.db / "velkor.db-rows-17", folder_with_a_file, "目录",
       folders_.db / "moved-velkor.db-rows-17"},
      {folders_.logs / "velkor-console.log.2026-12-17", folder_with_a_file, "目录",
       folders_.logs / "moved-velkor-console.log.2026-12-17"},
      {folders_.db / "velkor.db-rows-2", own_file, ""},
      {folders_.logs / "velkor-console.log.2026-12-16", own_file, ""},
      // Names the program does not open, and the right names in another folder.
      {folders_.db / "velkor.db-rows-x", folder_with_a_file, ""},
      {folders_.db / "velkor.db-wal-rows-1", folder_with_a_file, ""},
      {folders_.logs / "velkor-console.log.old", folder_with_a_file, ""},
      {folders_.logs / "velkor-console.log.2026-12-1", folder_with_a_file, ""},
      {folders_.data / "velkor.db-rows-3", folder_with_a_file, ""},
      {folders_.data / "velkor-console.log.2026-12-17", folder_with_a_file, ""},
  };
  // The first choice of a new name is taken already.
  folder_with_a_file(folders_.db / "moved-velkor.db-rows-1");
  for (const auto& c : cases) c.plant(c.path);
  std::vector<std::pair<fs::path, fs::path>> theirs;
  if (root) {
    their_file(folders_.db / "velkor.db-rows-4");
    their_file(folders_.logs / "velkor-console.log.2026-12-15");
    theirs = {{folders_.db / "velkor.db-rows-4", folders_.db / "moved-velkor.db-rows-4"},
              {folders_.logs / "velkor-console.log.2026-12-15",
               folders_.logs / "moved-velkor-console.log.2026-12-15"}};
  }

  std::map<fs::path, MovedAsideEntry> moved;
  std::vector<CleaningFailure> failed;
  for (const auto& entry : move_aside_from_own_names(folders_, failed)) {
    EXPECT_FALSE(moved.contains(entry.path)) << "moved twice: " << entry.path;
    moved[entry.path] = entry;
  }
  for (const auto& c : cases) {
    if (c.kind.empty()) {
      EXPECT_FALSE(moved.contains(c.path)) << "moved: " << c.path;
      EXPECT_TRUE(fs::exists(fs::symlink_status(c.path))) << "gone: " << c.path;
      continue;
    }
    ASSERT_TRUE(moved.contains(c.path)) << "not moved: " << c.path;
    EXPECT_EQ(moved[c.path].kind, c.kind) << c.path;
    const fs::path moved_to = moved[c.path].moved_to;
    if (c.moved_to.empty()) {
      // The first choice was taken: "-" and 16 random hexadecimal digits follow it.
      const std::string first = "moved-" + c.path.filename().string() + "-";
      const std::string name = moved_to.filename().string();
      EXPECT_EQ(moved_to.parent_path(), c.path.parent_path()) << moved_to;
      EXPECT_TRUE(name.starts_with(first) && name.size() == first.size() + 16 &&
                  name.find_first_not_of("0123456789abcdef", first.size()) == std::string::npos)
          << moved_to;
    } else {
      EXPECT_EQ(moved_to, c.moved_to) << c.path;
    }
    EXPECT_EQ(moved[c.path].owner, ::geteuid()) << c.path;
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.path))) << "still there: " << c.path;
    if (c.kind == "目录") {
      EXPECT_EQ(velkor::test::read_file(moved_to / "inside"), "kept") << moved_to;
    } else {
      EXPECT_EQ(velkor::test::read_file(moved_to), "x") << moved_to;
    }
  }
  EXPECT_EQ(velkor::test::read_file(outside), "x") << "written through a hard link";
  EXPECT_EQ(mode_bits(outside), 0644) << "tightened through a hard link";
  for (const auto& [path, moved_to] : theirs) {
    ASSERT_TRUE(moved.contains(path)) << "not moved: " << path;
    EXPECT_EQ(moved[path].kind, "其他用户的文件") << path;
    EXPECT_EQ(moved[path].owner, 65534u) << path;
    EXPECT_EQ(moved[path].moved_to, moved_to) << path;
    EXPECT_EQ(velkor::test::read_file(moved_to), "x") << moved_to;
  }
  EXPECT_EQ(moved.size(), 4 + theirs.size());
  EXPECT_EQ(velkor::test::read_file(folders_.db / "moved-velkor.db-rows-1" / "inside"), "kept");
  EXPECT_TRUE(failed.empty()) << failed.front().path << ": " << failed.front().reason;
  EXPECT_TRUE(move_aside_from_own_names(folders_, failed).empty())
      << "a second start moves nothing";
  if (!root) GTEST_SKIP() << "the files of another user were left out: giving one needs root";
}

// What another account left in the folders while it could write them, and what the start-up's
// cleaning makes of it before anything opens, reads or loads a file there: every entry of its own
// is set aside (moved, or removed if a link), in the program's folders and in the folders it
// hands out or loads from, deep ones included; what is the program's own stays. A hard link
// anywhere is set aside too, and the file it shares keeps its mode.
TEST_F(OlderFolder, WhatIsNotTheProgramsOwnIsSetAsideBeforeAnythingUsesIt) {
  const bool root = ::geteuid() == 0;
  const fs::path outside = dir_.path() / "outside";
  fs::create_directory(outside);
  write_with_mode(outside / "shared.txt", 0644);
  const auto give_away = [](const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path;
  };
  const auto their_file = [&](const fs::path& path) {
    fs::create_directories(path.parent_path());
    write_with_mode(path, 0666);
    give_away(path);
  };
  const auto their_folder = [&](const fs::path& path) {
    fs::create_directories(path);
    their_file(path / "planted");
    ::chmod(path.c_str(), 0777);
    give_away(path);
  };
  const auto hard_link = [&](const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::create_hard_link(outside / "shared.txt", path);
  };
  const auto own_file = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    write_with_mode(path, 0600);
  };
  const fs::path cache = folders_.apps / ".vkp-cache";
  const struct {
    fs::path path;
    std::function<void(const fs::path&)> plant;
    std::string_view reason;  // empty: kept
    bool needs_root = true;
    bool removed = false;
  } cases[] = {
      // The store with its setting, its journal, the trusted keys: the program's own names.
      {folders_.db / "velkor.db", their_file, "其他用户的文件"},
      {folders_.db / "velkor.db-wal", their_file, "其他用户的文件"},
      {folders_.db / "velkor.db-shm", their_folder, "目录"},
      {folders_.trust / "keys.json", their_file, "其他用户的文件"},
      {folders_.trust / "dev_key.json", their_file, "其他用户的文件"},
      {folders_.logs / "velkor-console.log.2026-12-17", hard_link, "有其他硬链接的文件", false},
      // Elsewhere in the program's folders.
      {folders_.db / "notes.txt", their_file, "其他用户的文件"},
      {folders_.data / "console.url", hard_link, "有其他硬链接的文件", false},
      {folders_.dev / "evil", their_folder, "其他用户的目录"},
      {folders_.dev / "theirs-link",
       [&](const fs::path& p) {
         fs::create_directory_symlink(outside, p);
         give_away(p);
       },
       "其他用户的符号链接", true, true},
      {folders_.apps / "demo.vkp", their_file, "其他用户的文件"},
      {folders_.data / "echo", their_folder, "其他用户的目录"},
      {folders_.cache / "update", their_folder, "其他用户的目录"},
      // Inside what the program hands out or loads from.
      {cache / "echo-1.0.0", their_folder, "其他用户的目录"},
      {cache / "own-1.0.0" / "lib" / "libown.so", their_file, "其他用户的文件"},
      {folders_.webview / "Cookies", their_file, "其他用户的文件"},
      {folders_.dev / "mine" / "libmine.so", their_file, "其他用户的文件"},
      {folders_.dev / "mine" / "build" / "libcopy.so", hard_link, "有其他硬链接的文件", false},
      {folders_.data / "own" / "deep" / "pipe",
       [&](const fs::path& p) {
         fs::create_directories(p.parent_path());
         ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0);
         give_away(p);
       },
       "其他用户的FIFO", true, true},
      // Kept: the program's own, a developer's links, a webview's own files.
      {folders_.dev / "linked",
       [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }, "", false},
      {folders_.data / "own" / "link",
       [&](const fs::path& p) {
         fs::create_directories(p.parent_path());
         fs::create_symlink(outside / "shared.txt", p);
       },
       "", false},
      {folders_.webview / "Local Storage" / "leveldb", own_file, "", false},
      {cache / "own-1.0.0" / "manifest.json", own_file, "", false},
      {folders_.db / "velkor.db-rows-1", own_file, "", false},
      // The package kept under a second name during an upgrade: both names are in the folder.
      {folders_.apps / ".store.vkp.bak",
       [&](const fs::path& p) {
         write_with_mode(folders_.apps / "store.vkp", 0600);
         fs::create_hard_link(folders_.apps / "store.vkp", p);
       },
       "", false},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    c.plant(c.path);
  }

  std::map<fs::path, std::pair<std::string, fs::path>> aside;
  const auto cleaned = clean_program_folders(folders_, std::nullopt);
  for (const auto& entry : cleaned.moved) {
    aside[entry.path] = {std::string(entry.kind), entry.moved_to};
  }
  for (const auto& entry : cleaned.set_aside) {
    EXPECT_FALSE(aside.contains(entry.path)) << "set aside twice: " << entry.path;
    aside[entry.path] = {entry.reason, entry.moved_to};
  }
  for (const auto& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.path);
    const bool kept = fs::exists(fs::symlink_status(c.path));
    if (c.reason.empty()) {
      EXPECT_FALSE(aside.contains(c.path)) << "set aside as " << aside[c.path].first;
      EXPECT_TRUE(kept) << "gone";
      continue;
    }
    ASSERT_TRUE(aside.contains(c.path)) << "not set aside";
    EXPECT_EQ(aside[c.path].first, c.reason);
    const fs::path moved_to = aside[c.path].second;
    if (c.removed) {
      EXPECT_TRUE(moved_to.empty()) << moved_to;
    } else {
      EXPECT_EQ(moved_to, c.path.parent_path() / ("moved-" + c.path.filename().string()));
      EXPECT_TRUE(fs::exists(fs::symlink_status(moved_to))) << moved_to;
    }
    EXPECT_FALSE(kept) << "still there";
  }
  EXPECT_EQ(mode_bits(outside / "shared.txt"), 0644) << "tightened through a hard link";
  EXPECT_TRUE(cleaned.failed.empty())
      << cleaned.failed.front().path << ": " << cleaned.failed.front().reason;
  const auto again = clean_program_folders(folders_, std::nullopt);
  EXPECT_TRUE(again.moved.empty() && again.set_aside.empty()) << "a second start sets aside more";
  if (!root) GTEST_SKIP() << "another account's entries were left out: giving one needs root";
}

// One of the program's folders made by another account goes whole, before anything in it is
// touched; the start-up makes a fresh one.
TEST_F(OlderFolder, AProgramFolderOfAnotherAccountIsSetAsideWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
  write_with_mode(folders_.db / "velkor.db", 0666);
  ASSERT_EQ(::chown((folders_.db / "velkor.db").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(folders_.db.c_str(), 0777), 0);
  ASSERT_EQ(::chown(folders_.db.c_str(), 65534, 65534), 0);

  const auto cleaned = clean_program_folders(folders_, std::nullopt);
  ASSERT_FALSE(cleaned.set_aside.empty());
  EXPECT_EQ(cleaned.set_aside[0].path, folders_.db);
  EXPECT_EQ(cleaned.set_aside[0].moved_to, folders_.root / "moved-db");
  EXPECT_EQ(cleaned.set_aside[0].reason, "其他用户的目录");
  EXPECT_EQ(cleaned.set_aside[0].owner, 65534u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folders_.db)));
  EXPECT_EQ(mode_bits(folders_.root / "moved-db" / "velkor.db"), 0666) << "touched inside";
  EXPECT_TRUE(cleaned.moved.empty()) << cleaned.moved.front().path;
}

// Runs `fn` on a thread of its own whose effective capabilities lack CAP_DAC_OVERRIDE, so that
// file modes bind that thread even when the tests run as root.
template <class Fn>
auto without_dac_override(Fn fn) {
  std::optional<std::invoke_result_t<Fn>> result;
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
      data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
      ::syscall(SYS_capset, &header, data);
    }
    result.emplace(fn());
  }).join();
  return std::move(*result);
}

// Another account that could write the store's folder took every name it could guess for the
// set-aside of its own database first: its database goes aside all the same.
TEST_F(OlderFolder, EveryGuessableAsideNameTakenStillSetsTheEntryAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another account needs root";
  const fs::path database = folders_.database_file();
  write_with_mode(database, 0666);
  ASSERT_EQ(::chown(database.c_str(), 65534, 65534), 0);
  for (int k = 1; k <= 100; ++k) {
    const fs::path taken =
        folders_.db / ("moved-velkor.db" + (k > 1 ? "-" + std::to_string(k) : std::string()));
    write_with_mode(taken, 0666);
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  }

  const auto cleaned = clean_program_folders(folders_, std::nullopt);
  EXPECT_TRUE(cleaned.failed.empty())
      << cleaned.failed.front().path << ": " << cleaned.failed.front().reason;
  EXPECT_FALSE(fs::exists(fs::symlink_status(database))) << "the foreign database stays";
  const auto moved = std::ranges::find(cleaned.moved, database, &MovedAsideEntry::path);
  ASSERT_NE(moved, cleaned.moved.end()) << "not said to be moved";
  EXPECT_EQ(moved->kind, "其他用户的文件");
  EXPECT_EQ(velkor::test::read_file(moved->moved_to), "x") << moved->moved_to;
}

// A set-aside that fails (the folder cannot be written) is a failure that names the entry, for
// the start-up to refuse with: nothing is skipped.
TEST_F(OlderFolder, AnEntryThatCannotBeSetAsideIsAFailureNamingIt) {
  const fs::path outside = dir_.path() / "outside";
  write_with_mode(outside, 0644);
  const fs::path database = folders_.database_file();
  fs::create_hard_link(outside, database);
  ASSERT_EQ(::chmod(folders_.db.c_str(), 0500), 0);

  const auto cleaned =
      without_dac_override([&] { return clean_program_folders(folders_, std::nullopt); });
  ::chmod(folders_.db.c_str(), 0700);
  ASSERT_FALSE(cleaned.failed.empty()) << "the hard link stays, and nothing says so";
  EXPECT_EQ(cleaned.failed.front().path, database);
  EXPECT_EQ(cleaning_failure_text(cleaned.failed.front()),
            "无法处理程序目录中的条目：" + database.string() +
                "（Permission denied）\n\n程序不会使用它，也无法在它存在时启动。请检查后删除或移走"
                "它，然后重新启动。");
  EXPECT_TRUE(fs::exists(database));
}

// Inside what the program hands out or loads from, at any depth: every folder is closed to
// others, every own file others can write is closed, and what is not the program's own goes.
TEST_F(OlderFolder, InsideTheFoldersHandedOutEveryDepthIsClosedAndCleaned) {
  const bool root = ::geteuid() == 0;
  const fs::path outside = dir_.path() / "outside";
  write_with_mode(outside, 0644);
  fs::path deep = folders_.data / "echo";
  for (int level = 1; level <= 12; ++level) deep /= "l" + std::to_string(level);
  fs::create_directories(deep);
  const fs::path depth9 = folders_.data / "echo/l1/l2/l3/l4/l5/l6/l7/l8/l9";
  const fs::path cache = folders_.apps / ".vkp-cache";
  fs::create_directories(cache / "echo-1.0.0");
  fs::create_directories(folders_.dev / "mine" / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "h");
  const struct {
    fs::path path;
    mode_t mode;  // for a folder made above, or a new own file
  } opened[] = {
      {folders_.data / "echo", 0777},
      {depth9, 0777},
      {cache, 0777},
      {cache / "echo-1.0.0", 0775},
      {folders_.dev / "mine/a/b/c/d/e/f/g/h", 0757},
      {depth9 / "l10" / "notes.txt", 0666},
      {folders_.webview / "Cookies", 0646},
  };
  for (const auto& o : opened) {
    if (!fs::exists(o.path)) write_with_mode(o.path, o.mode);
    ASSERT_EQ(::chmod(o.path.c_str(), o.mode), 0) << o.path;
  }
  // The group's write with a group others share counts as others'.
  if (::chown((cache / "echo-1.0.0").c_str(), ::geteuid(), 65534) != 0) {
    ASSERT_EQ(::chmod((cache / "echo-1.0.0").c_str(), 0777), 0);
  }
  const fs::path linked = depth9 / "l10" / "linked.txt";
  fs::create_hard_link(outside, linked);
  const fs::path theirs = depth9 / "l10" / "theirs.so";
  if (root) {
    write_with_mode(theirs, 0666);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }

  const auto cleaned = clean_program_folders(folders_, std::nullopt);
  EXPECT_TRUE(cleaned.failed.empty())
      << cleaned.failed.front().path << ": " << cleaned.failed.front().reason;
  std::map<fs::path, mode_t> tightened;
  for (const auto& t : cleaned.tightened) tightened[t.path] = t.old_mode;
  for (const auto& o : opened) {
    EXPECT_EQ(mode_bits(o.path), static_cast<int>(o.mode & 0700)) << o.path;
    EXPECT_TRUE(tightened.contains(o.path)) << "not said: " << o.path;
  }
  std::map<fs::path, std::string> aside;
  for (const auto& entry : cleaned.set_aside) aside[entry.path] = entry.reason;
  EXPECT_EQ(aside[linked], "有其他硬链接的文件");
  EXPECT_FALSE(fs::exists(linked));
  if (root) {
    EXPECT_EQ(aside[theirs], "其他用户的文件");
    EXPECT_FALSE(fs::exists(theirs));
  }
  EXPECT_EQ(mode_bits(outside), 0644) << "tightened through a hard link";
  EXPECT_TRUE(fs::is_directory(deep)) << "an own folder went";
  const auto again = clean_program_folders(folders_, std::nullopt);
  EXPECT_TRUE(again.tightened.empty() && again.set_aside.empty()) << "a second start changes more";
  if (!root) GTEST_SKIP() << "another account's file was left out: giving one needs root";
}

// The data-protection key and its folder as an older version or another tool left them.
TEST(ProtectionKey, TheKeyAndItsFolderLoseEveryBitForOthers) {
  velkor::test::TempDir dir;
  const fs::path folder = dir.path() / "velkor";
  fs::create_directory(folder);
  const fs::path key = os::protection_key_file(folder);
  write_with_mode(key, 0644);
  write_with_mode(folder / "notes.txt", 0644);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);

  const auto changed = tighten_protection_key(folder);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].path, folder);
  EXPECT_EQ(changed[0].old_mode, 0755u);
  EXPECT_EQ(changed[1].path, key);
  EXPECT_EQ(changed[1].old_mode, 0644u);
  EXPECT_EQ(mode_bits(folder), 0700);
  EXPECT_EQ(mode_bits(key), 0600);
  EXPECT_EQ(mode_bits(folder / "notes.txt"), 0644) << "only the key is the program's";
  EXPECT_TRUE(tighten_protection_key(folder).empty()) << "a second start changes nothing";

  // A key that is a link: neither it nor what it names is touched.
  fs::remove(key);
  write_with_mode(dir.path() / "elsewhere.key", 0644);
  fs::create_symlink(dir.path() / "elsewhere.key", key);
  EXPECT_TRUE(tighten_protection_key(folder).empty());
  EXPECT_EQ(mode_bits(dir.path() / "elsewhere.key"), 0644);
}

}  // namespace
}  // namespace velkor::console
