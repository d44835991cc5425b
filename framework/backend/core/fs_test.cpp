/*
 * Exercises the filesystem helpers, each test in its own temporary folder: folder creation and its
 * modes under several umasks, whole and capped reads, the refusals of links, FIFOs, folders,
 * oversized files and files of another user, the failure texts, tails of the program's own files,
 * and opening for append. Cases with a file of another user are only planted when the test runs as
 * root, since only root can chown a file away. Readers are checked by their error codes, the
 * append opener by its refusal texts.
 */
#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/scoped.h"

namespace velkor::core {
namespace {

namespace fs = std::filesystem;

// A fixture giving each test a fresh temporary folder; the suites below reuse it through aliases.
class EnsureSubdir : public testing::Test {
 protected:
  velkor::test::TempDir dir_;
  // Declared after dir_, so dir_ already exists when its path is taken: members are initialised in
  // declaration order.
  fs::path base_ = dir_.path();
};

TEST_F(EnsureSubdir, CreatesMissingParentsAndAcceptsExisting) {
  // "a/b" names two levels, so the parent a has to be created before b.
  auto first = ensure_subdir(base_, "a/b");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, base_ / "a/b");
  EXPECT_TRUE(fs::is_directory(*first));
  auto again = ensure_subdir(base_, "a/b");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
}

// Only checks that some error comes back, whether create_directories or the is_directory check
// reports it.
TEST_F(EnsureSubdir, AFileInTheWayIsAnError) {
  std::ofstream(base_ / "taken") << "x";
  auto r = ensure_subdir(base_, "taken");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(static_cast<bool>(r.error()));
}

using CreatePrivateFolders = EnsureSubdir;

TEST_F(CreatePrivateFolders, NewFoldersAre0700WhateverTheUmaskAndOldOnesStayAsTheyAre) {
  fs::create_directory(base_ / "old");
  // old gets 0755 so it can be told apart from the 0700 its new children must get.
  fs::permissions(base_ / "old", fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  // Mask 0 leaves mkdir's bits alone, 022 is the usual one, and 0700 strips every owner bit, so
  // with it only the chmod after mkdir can bring 0700 back.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0700}}) {
    SCOPED_TRACE(mask);
    // Each mask gets its own subfolder named by its decimal value (022 gives "18"), so every round
    // creates new folders.
    const fs::path made = base_ / "old" / std::to_string(mask) / "a" / "b";
    {
      // The umask is restored when this block ends, before the modes are checked.
      velkor::test::ScopedUmask umask(mask);
      // A default error_code is false, so false means success.
      EXPECT_FALSE(create_private_folders(made)) << made;
      EXPECT_FALSE(create_private_folders(made)) << "an existing folder is fine";
    }
    // Walks up from b to, but not including, old: b, a and the mask folder must each be exactly
    // 0700.
    for (fs::path p = made; p != base_ / "old"; p = p.parent_path()) {
      EXPECT_EQ(velkor::test::mode_bits(p), 0700) << p;
    }
  }
  // The folder that already existed keeps its 0755 after all three rounds.
  EXPECT_EQ(velkor::test::mode_bits(base_ / "old"), 0755);

  std::ofstream(base_ / "file") << "x";
  // Both calls stop at the component file: mkdir reports EEXIST, stat shows a regular file, and
  // not_a_directory comes back before below is tried.
  EXPECT_EQ(create_private_folders(base_ / "file" / "below"), std::errc::not_a_directory);
  EXPECT_EQ(create_private_folders(base_ / "file"), std::errc::not_a_directory);
}

// The same temporary folder.
using ReadWholeFile = EnsureSubdir;

TEST_F(ReadWholeFile, ReadsEveryBytePastOneBufferAndEmptyFiles) {
  std::string content;
  // 40000 bytes is more than two 16384-byte buffers, so the read loop appends 16384, 16384 and
  // 7232 bytes before read returns 0.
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
  // Opening a folder read-only succeeds, so this case reaches the read's failure (EISDIR) rather
  // than open's.
  auto folder = read_whole_file(base_);  // opens, then read fails
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

using ReadRegularFileAtMost = EnsureSubdir;

TEST_F(ReadRegularFileAtMost, TheLimitIsInclusiveAndOnlyRegularFilesAreRead) {
  // four and five sit exactly at, and one byte past, the limit of 4 used below.
  std::ofstream(base_ / "four", std::ios::binary) << "abcd";
  std::ofstream(base_ / "five", std::ios::binary) << "abcde";
  // With no writer, the non-blocking open of the FIFO returns at once and fstat then finds it is
  // not a regular file.
  ASSERT_EQ(::mkfifo((base_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(base_ / "four", base_ / "link");

  EXPECT_EQ(read_regular_file_at_most(base_ / "four", 4), "abcd");
  EXPECT_EQ(read_regular_file_at_most(base_ / "link", 4), "abcd");
  const std::pair<const char*, std::errc> refused[] = {
      {"five", std::errc::file_too_large},
      {"fifo", std::errc::invalid_argument},  // refused without waiting for a writer
      {"", std::errc::invalid_argument},      // the folder itself
      {"absent", std::errc::no_such_file_or_directory},
  };
  for (const auto& [name, error] : refused) {
    // Every refusal uses the same limit of 4, so five fails only on its size.
    auto read = read_regular_file_at_most(base_ / name, 4);
    ASSERT_FALSE(read.has_value()) << name;
    EXPECT_EQ(read.error(), error) << name;
  }
}

TEST_F(ReadRegularFileAtMost, WithoutFollowingALinkOnlyTheLastComponentIsRefused) {
  fs::create_directories(base_ / "real");
  std::ofstream(base_ / "real" / "four", std::ios::binary) << "abcd";
  fs::create_symlink(base_ / "real" / "four", base_ / "link");
  // A link to a folder in the middle of a path is still followed: O_NOFOLLOW concerns only the
  // last component.
  fs::create_directory_symlink(base_ / "real", base_ / "dir-link");

  EXPECT_EQ(read_regular_file_at_most_no_follow(base_ / "real" / "four", 4), "abcd");
  EXPECT_EQ(read_regular_file_at_most_no_follow(base_ / "dir-link" / "four", 4), "abcd");
  // A link as the last component makes open with O_NOFOLLOW fail with ELOOP, which compares equal
  // to too_many_symbolic_link_levels.
  auto link = read_regular_file_at_most_no_follow(base_ / "link", 4);
  // *link is only streamed when the assertion fails, that is, when the read returned content.
  ASSERT_FALSE(link.has_value()) << "read through the link: " << *link;
  EXPECT_EQ(link.error(), std::errc::too_many_symbolic_link_levels);
  // Limit 3 on a 4-byte file: st_size 4 is over 3, so the file is refused before anything is read.
  auto big = read_regular_file_at_most_no_follow(base_ / "real" / "four", 3);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), std::errc::file_too_large);
}

// Each refusal of the readers above has its own text after the path; other errors carry the
// system's text.
TEST(ReadFailureText, NamesEachRefusalOfTheReaders) {
  // The path need not exist: read_failure_text only formats.
  const fs::path path = "/data/keys.json";
  const struct {
    std::error_code error;
    std::string want;
  } cases[] = {
      {std::make_error_code(std::errc::too_many_symbolic_link_levels),
       "/data/keys.json: 是符号链接，不跟随"},
      {std::make_error_code(std::errc::invalid_argument), "/data/keys.json: 不是普通文件"},
      {std::make_error_code(std::errc::operation_not_permitted), "/data/keys.json: 属于其他用户"},
      {std::make_error_code(std::errc::file_too_large), "/data/keys.json: 超过 4096B 上限"},
      {std::make_error_code(std::errc::no_such_file_or_directory),
       "/data/keys.json: No such file or directory"},
  };
  // The limit 4096 appears in the file_too_large text; the missing-file case gets the system's
  // text after the path.
  for (const auto& c : cases) {
    EXPECT_EQ(read_failure_text(path, c.error, 4096), c.want) << c.error.message();
  }
}

using ReadOwnFile = EnsureSubdir;

// The uncapped reader of the program's own files: a regular file of this user is read whole,
// however long; what else stands at the name is refused as by the capped one, and left unread.
TEST_F(ReadOwnFile, ReadsAWholeFileOfItsOwnAndRefusesAnythingElse) {
  // Here st_size is known, so the buffer is 100001 bytes and the first read comes back short at
  // 100000, which ends the loop.
  std::string big;
  for (int i = 0; i < 100'000; ++i) big.push_back(static_cast<char>(i % 251));  // NULs too
  std::ofstream(base_ / "big", std::ios::binary) << big;
  std::ofstream(base_ / "empty").close();
  EXPECT_EQ(read_own_file(base_ / "big"), big);
  // An empty file gets a one-byte buffer, read returns 0, and the result is cut back to nothing.
  EXPECT_EQ(read_own_file(base_ / "empty"), "");

  ASSERT_EQ(::mkfifo((base_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(base_ / "big", base_ / "link");
  // A vector rather than an array, because the root-only case is appended below.
  std::vector<std::pair<std::string, std::errc>> refused = {
      {"link", std::errc::too_many_symbolic_link_levels},
      {"fifo", std::errc::invalid_argument},  // refused without waiting for a writer
      {"", std::errc::invalid_argument},      // the folder itself
      {"absent", std::errc::no_such_file_or_directory},
  };
  // Only root can give a file to another user; otherwise that case is left out.
  if (::geteuid() == 0) {
    std::ofstream(base_ / "theirs") << "theirs\n";
    // Any uid other than the running one will do; as root, geteuid() is 0.
    ASSERT_EQ(::chown((base_ / "theirs").c_str(), 65534, 65534), 0);
    refused.emplace_back("theirs", std::errc::operation_not_permitted);
  }
  for (const auto& [name, error] : refused) {
    auto read = read_own_file(base_ / name);
    // read->size() is only evaluated in the failure message, when the read returned a value.
    ASSERT_FALSE(read.has_value()) << name << ": read " << read->size() << " bytes";
    EXPECT_EQ(read.error(), std::make_error_code(error)) << name << ": " << read.error().message();
  }
}

// The end of the program's own file: at most the bytes asked for, and where they begin, read
// from the end however large the file; it is opened as the other readers of its own files are.
TEST_F(ReadOwnFile, TheTailIsTheLastBytesUpToTheLimitAndWhereTheyBegin) {
  std::ofstream(base_ / "digits") << "0123456789";
  // For limit 3, size 10 is over 3, so offset is 10 - 3 = 7 and the bytes are "789"; limit 0 gives
  // offset 10 and no bytes; limits 10 and 11 both give the whole file at offset 0.
  const struct {
    std::size_t limit;
    std::string bytes;
    std::uint64_t offset;
  } cases[] = {{0, "", 10},
               {3, "789", 7},
               {9, "123456789", 1},
               {10, "0123456789", 0},
               {11, "0123456789", 0}};
  for (const auto& c : cases) {
    auto tail = read_own_file_tail(base_ / "digits", c.limit);
    ASSERT_TRUE(tail.has_value()) << c.limit << ": " << tail.error().message();
    EXPECT_EQ(tail->bytes, c.bytes) << c.limit;
    EXPECT_EQ(tail->offset, c.offset) << c.limit;
  }

  // A sparse file of 1 GiB: only its end is read.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 30;
  {
    // The file is created empty, extended to kHuge - 4 with a hole, then 4 bytes are appended, so
    // it is exactly kHuge long with only its last 4 bytes written.
    std::ofstream(base_ / "huge").close();
    fs::resize_file(base_ / "huge", kHuge - 4);
    std::ofstream(base_ / "huge", std::ios::binary | std::ios::app) << "end\n";
  }
  // Limit 6 gives offset kHuge - 6: the tail spans two bytes of the hole, read as NULs, and
  // "end\n".
  auto tail = read_own_file_tail(base_ / "huge", 6);
  ASSERT_TRUE(tail.has_value()) << tail.error().message();
  EXPECT_EQ(tail->bytes, std::string("\0\0end\n", 6));
  EXPECT_EQ(tail->offset, kHuge - 6);

  // The tail reader opens with O_NOFOLLOW as well, so a link at the name is refused.
  fs::create_symlink(base_ / "digits", base_ / "link");
  auto linked = read_own_file_tail(base_ / "link", 4);
  ASSERT_FALSE(linked.has_value()) << "read through a link: " << linked->bytes;
  EXPECT_EQ(linked.error(), std::make_error_code(std::errc::too_many_symbolic_link_levels));
  // As root, digits is handed to another user to check the ownership refusal.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((base_ / "digits").c_str(), 65534, 65534), 0);
    auto theirs = read_own_file_tail(base_ / "digits", 4);
    ASSERT_FALSE(theirs.has_value()) << "another user's file read: " << theirs->bytes;
    EXPECT_EQ(theirs.error(), std::make_error_code(std::errc::operation_not_permitted));
  }
}

using OpenOwnFileForAppend = EnsureSubdir;

// What may stand at the name of a file the program appends to: only a regular file of this user
// with no other name is written; everything else is refused and left as it was.
TEST_F(OpenOwnFileForAppend, OnlyARegularFileOfThisUserWithOneNameIsOpened) {
  // other is the target of the link and of the hard link; it must read the same at the end of
  // every case.
  const fs::path other = base_ / "other.txt";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;  // none: nothing there
    std::string refusal;                         // empty: opened
  };
  // The "nothing" case checks creation: open's O_CREAT makes a new file with mode 0600.
  std::vector<Case> cases = {
      {"nothing", nullptr, ""},
      {"a file of its own", [](const fs::path& at) { std::ofstream(at) << "before\n"; }, ""},
      {"a link", [&](const fs::path& at) { fs::create_symlink(other, at); }, "是符号链接，不跟随"},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "不是普通文件"},
      {"a second name of another file",
       [&](const fs::path& at) { ASSERT_EQ(::link(other.c_str(), at.c_str()), 0); },
       "有其他硬链接"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"a file of another user",
                     [](const fs::path& at) {
                       std::ofstream(at) << "theirs\n";
                       ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                     },
                     "属于其他用户"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same name, so leftovers of the previous case are removed first, a FIFO
    // or a link included.
    const fs::path at = base_ / "own.log";
    fs::remove(at);
    // other is rewritten each round, so a write that reached it through the planted name would
    // show in the last check.
    std::ofstream(other, std::ios::trunc) << "another file\n";
    if (c.plant) c.plant(at);
    // A FIFO without a reader makes the non-blocking open fail with ENXIO and a link makes
    // O_NOFOLLOW fail with ELOOP; in both cases lstat at the name picks the refusal text.
    const auto opened = open_own_file_for_append(at);
    // A descriptor is written to whenever one comes back, refusal cases included, so any write
    // that went elsewhere would show.
    if (opened) {
      EXPECT_EQ(::write(*opened, "line\n", 5), 5);
      ::close(*opened);
    }
    if (c.refusal.empty()) {
      EXPECT_TRUE(opened.has_value()) << opened.error();
      // ends_with, since the own-file case already held "before\n" and appending keeps it.
      EXPECT_TRUE(velkor::test::read_file(at).ends_with("line\n")) << velkor::test::read_file(at);
    } else {
      // Compares the whole expected value against an unexpected holding the refusal text.
      EXPECT_EQ(opened, std::unexpected(c.refusal));
    }
    // Neither the link nor the second hard-link name lets a write reach other, so its text is
    // unchanged in every case.
    EXPECT_EQ(velkor::test::read_file(other), "another file\n");
  }
}

}  // namespace
}  // namespace velkor::core
