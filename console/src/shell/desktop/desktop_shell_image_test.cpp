// Libraries opened from bytes in memory, as the program opens the desktop shell's library it
// carries: through an anonymous memory file, or through a private temporary file that is gone
// once opened. A small test app stands in for the shell (its library needs the toolkit).
#include "console/src/shell/desktop/desktop_shell_image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "console/src/testing/console_test_support.h"
#include "testing/scoped.h"

namespace velkor::console {
namespace {

#ifdef VELKOR_DESKTOP_SHELL

namespace fs = std::filesystem;
using test::read_file;
using velkor::test::ScopedEnv;
using velkor::test::TempDir;

std::vector<unsigned char> library_bytes() {
  std::ifstream in(fs::path(VELKOR_TEST_APPS_DIR) / "libvelkor_test_echo.so", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LibraryImage : public ::testing::TestWithParam<ImageFile> {
 protected:
  // Where a temporary file would go: empty again once a load returns.
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_P(LibraryImage, OpensFromItsFileAndLeavesNothingOnDisk) {
  const auto image = library_bytes();
  ASSERT_GT(image.size(), 1000u);
  auto library = load_library_image(image, "libvelkor_image_a.so", GetParam());
  ASSERT_TRUE(library) << library.error();
  EXPECT_TRUE(os::lookup_symbol(*library, "velkor_app_init"));
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
  const std::string maps = read_file("/proc/self/maps");
  if (GetParam() == ImageFile::kMemory) {
    EXPECT_NE(maps.find("/memfd:libvelkor_image_a.so (deleted)"), std::string::npos) << maps;
  } else {
    EXPECT_NE(maps.find((tmp_.path() / "velkor-shell-").string()), std::string::npos) << maps;
    EXPECT_NE(maps.find("/libvelkor_image_a.so (deleted)"), std::string::npos) << maps;
  }
}

// The loader knows a library by the path it was opened with: a second image must not be handed
// the first one because its file got the same path (a reused descriptor number).
TEST_P(LibraryImage, EachImageIsALibraryOfItsOwn) {
  const auto image = library_bytes();
  auto first = load_library_image(image, "libvelkor_image_a.so", GetParam());
  auto second = load_library_image(image, "libvelkor_image_b.so", GetParam());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  const auto first_count = os::lookup_symbol(*first, "test_app_count");
  const auto second_count = os::lookup_symbol(*second, "test_app_count");
  ASSERT_TRUE(first_count && second_count);
  EXPECT_NE(*first_count, *second_count);
}

TEST_P(LibraryImage, BytesThatAreNoLibraryAreRefusedWithTheLoadersText) {
  const std::string text = "not a library at all";
  auto library =
      load_library_image({reinterpret_cast<const unsigned char*>(text.data()), text.size()},
                         "libvelkor_image_c.so", GetParam());
  ASSERT_FALSE(library);
  EXPECT_TRUE(library.error().starts_with("dlopen failed: ")) << library.error();
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

INSTANTIATE_TEST_SUITE_P(Files, LibraryImage,
                         ::testing::Values(ImageFile::kMemory, ImageFile::kTemporary),
                         [](const auto& info) {
                           return info.param == ImageFile::kMemory ? "Memory" : "Temporary";
                         });

TEST(LibraryImageTemporary, AFolderThatCannotBeMadeIsTheError) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", (tmp.path() / "absent").string());
  const auto image = library_bytes();
  auto library = load_library_image(image, "libvelkor_image_d.so", ImageFile::kTemporary);
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error(), "mkdtemp " + (tmp.path() / "absent" / "velkor-shell-XXXXXX").string() +
                                 " failed: No such file or directory");
}

#endif

}  // namespace
}  // namespace velkor::console
