#include "console/src/app/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "console/src/app/location.h"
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

}  // namespace
}  // namespace velkor::console
