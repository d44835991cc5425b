/*
 * Checks make_data_url against real files in a temporary folder. It covers the MIME choice and the
 * Base64 text for a fixed set of names, and refusals for paths that leave the folder, missing
 * files and a folder. It also covers the size cap and the file kinds: a sparse file, links to
 * devices, a FIFO and a link inside the folder.
 */
#include "admin/data_url.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/base64.h"
#include "testing/scoped.h"
#include "testing/files.h"

namespace velkor::admin {
namespace {

namespace fs = std::filesystem;

using velkor::test::write_file;

TEST(DataUrl, MimeFromTheExtensionAndBase64OfTheBytes) {
  test::TempDir dir;
  // Ten bytes including a NUL and 0xff, so the encoding is checked on binary data. The length
  // argument keeps the embedded NUL.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  for (const char* name :
       {"i.png", "i.JPG", "i.jpeg", "i.Gif", "i.svg", "i.WEBP", "i.ico", "i", ".png", "i.\xff"}) {
    write_file(dir.path() / name, bytes);
  }
  const std::string b64 = core::base64_encode(bytes);
  struct Case {
    std::string file;
    std::string mime;
  };
  // "./i.JPG" shows that a leading "." step is allowed. ".png" is a dotfile with no extension and
  // "i.\xff" has a non-ASCII extension; both get image/png.
  for (const auto& c : std::vector<Case>{{"i.png", "image/png"},
                                         {"./i.JPG", "image/jpeg"},
                                         {"i.jpeg", "image/jpeg"},
                                         {"i.Gif", "image/gif"},
                                         {"i.svg", "image/svg+xml"},
                                         {"i.WEBP", "image/webp"},
                                         {"i.ico", "image/png"},
                                         {"i", "image/png"},
                                         {".png", "image/png"},
                                         {"i.\xff", "image/png"}}) {
    EXPECT_EQ(make_data_url(dir.path(), c.file), "data:" + c.mime + ";base64," + b64) << c.file;
  }
}

TEST(DataUrl, PathsOutsideTheFolderAndMissingFilesGiveNothing) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "app");
  write_file(dir.path() / "outside.png", "x");
  write_file(dir.path() / "app" / "in.png", "x");
  EXPECT_EQ(make_data_url(std::nullopt, "in.png"), "");
  EXPECT_EQ(make_data_url(dir.path() / "app", ""), "");
  EXPECT_EQ(make_data_url(dir.path() / "app", "../outside.png"), "");
  EXPECT_EQ(make_data_url(dir.path() / "app", "sub/../../outside.png"), "");
  // An absolute path is refused even though it names a file that exists.
  EXPECT_EQ(make_data_url(dir.path() / "app", (dir.path() / "outside.png").string()), "");
  EXPECT_EQ(make_data_url(dir.path() / "app", "missing.png"), "");
  // "." passes the path checks; only the read refuses it, as it is not a regular file.
  EXPECT_EQ(make_data_url(dir.path() / "app", "."), "");  // a folder
  EXPECT_NE(make_data_url(dir.path() / "app", "in.png"), "");
}

TEST(DataUrl, OnlyRegularFilesOfAtMost512KiBAreRead) {
  test::TempDir dir;
  const auto folder = dir.path();
  write_file(folder / "exact.png", std::string(kMaxDataUrlFileBytes, 'a'));
  write_file(folder / "over.png", std::string(kMaxDataUrlFileBytes + 1, 'a'));
  EXPECT_EQ(make_data_url(folder, "exact.png").size(),
            std::string("data:image/png;base64,").size() + (kMaxDataUrlFileBytes + 2) / 3 * 4);
  EXPECT_EQ(make_data_url(folder, "over.png"), "");

  // A huge sparse file: refused without reading it.
  {
    std::ofstream huge(folder / "huge.png", std::ios::binary);
    // Seeking 64 GiB (64 << 30) before writing one byte gives a file of 64 GiB plus one byte.
    huge.seekp(std::streamoff(64) << 30);
    huge << 'x';
  }
  EXPECT_EQ(make_data_url(folder, "huge.png"), "");

  // Links to devices that never end, and a FIFO that nobody writes: refused at once.
  fs::create_symlink("/dev/zero", folder / "zero.png");
  fs::create_symlink("/dev/urandom", folder / "random.png");
  // A plain blocking read of a FIFO with no writer would wait forever; the test expects an empty
  // result instead.
  ASSERT_EQ(::mkfifo((folder / "fifo.png").c_str(), 0600), 0);
  EXPECT_EQ(make_data_url(folder, "zero.png"), "");
  EXPECT_EQ(make_data_url(folder, "random.png"), "");
  EXPECT_EQ(make_data_url(folder, "fifo.png"), "");

  // A link to a regular file inside the folder is that file.
  fs::create_symlink(folder / "exact.png", folder / "link.png");
  // The link is followed for reading, so both names give the same URL.
  EXPECT_EQ(make_data_url(folder, "link.png"), make_data_url(folder, "exact.png"));
}

}  // namespace
}  // namespace velkor::admin
