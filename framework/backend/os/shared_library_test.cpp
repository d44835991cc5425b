#include "os/shared_library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/scoped.h"

namespace velkor::os {
namespace {

namespace fs = std::filesystem;

const std::string kEcho = VELKOR_TEST_APPS_DIR "/libvelkor_test_echo.so";

std::string test_app(const std::string& variant) {
  return VELKOR_TEST_APPS_DIR "/libvelkor_test_" + variant + ".so";
}

TEST(SharedLibrary, LoadsAndFindsExports) {
  auto lib = load_library_quiet(kEcho);
  ASSERT_TRUE(lib) << lib.error();
  auto abi = lookup_symbol(*lib, "velkor_app_abi_version");
  ASSERT_TRUE(abi) << abi.error();
  EXPECT_EQ(reinterpret_cast<unsigned (*)()>(*abi)(), 1u);

  auto missing = lookup_symbol(*lib, "velkor_app_nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("dlsym failed: ")) << missing.error();
}

TEST(SharedLibrary, ReportsLoadFailuresWithTheSystemText) {
  auto absent = load_library_quiet("/nonexistent/libnothing.so");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with("dlopen failed: ")) << absent.error();
  EXPECT_NE(absent.error().find("/nonexistent/libnothing.so"), std::string::npos);

  // A bare name is taken from the working folder, never from the library search path.
  auto bare = load_library_quiet("libc.so.6");
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().find("./libc.so.6"), std::string::npos) << bare.error();
}

TEST(LibraryFile, ReadsWhatKeepsALibraryMapped) {
  struct Case {
    std::string variant;
    bool gnu_unique;
    bool nodelete;
  };
  const Case cases[] = {
      {"echo", false, false},       // C
      {"cpp_v1", false, false},     // C++ built with -fno-gnu-unique
      {"cpp_unique", true, false},  // the same C++ with g++'s defaults
      {"nodelete", false, true},    // linked with -z nodelete
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    auto traits = inspect_library_file(test_app(c.variant));
    ASSERT_TRUE(traits) << traits.error();
    EXPECT_EQ(traits->gnu_unique, c.gnu_unique);
    EXPECT_EQ(traits->nodelete, c.nodelete);
  }
}

TEST(LibraryFile, RefusesWhatIsNotALibraryAndSurvivesCutFiles) {
  test::TempDir dir;
  EXPECT_FALSE(inspect_library_file((dir.path() / "absent.so").string()));
  EXPECT_FALSE(inspect_library_file(dir.path().string()));
  const fs::path text = dir.path() / "text.so";
  std::ofstream(text) << "not a library";
  EXPECT_FALSE(inspect_library_file(text.string()));

  // Every prefix of a real library reads without going past its end (or is refused).
  std::ifstream in(test_app("cpp_unique"), std::ios::binary);
  const std::string whole{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(whole.size(), 4096u);
  const fs::path cut = dir.path() / "cut.so";
  for (std::size_t size = 0; size < whole.size(); size += 1 + size / 3) {
    std::ofstream(cut, std::ios::binary | std::ios::trunc) << whole.substr(0, size);
    (void)inspect_library_file(cut.string());
  }
  auto full = inspect_library_file(test_app("cpp_unique"));
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->gnu_unique);
}

// Why the host inspects libraries: dlclose leaves these two kinds mapped, and a later dlopen of
// the same path hands the old copy back.
TEST(SharedLibrary, ResidentUntilClosedUnlessTheLibraryCannotBeUnloaded) {
  test::TempDir dir;
  for (const auto& [variant, stays] :
       {std::pair{"cpp_v1", false}, {"cpp_unique", true}, {"nodelete", true}}) {
    SCOPED_TRACE(variant);
    const fs::path copy = dir.path() / (std::string(variant) + ".so");
    fs::copy_file(test_app(variant), copy);
    EXPECT_FALSE(library_resident(copy.string()));
    auto lib = load_library_quiet(copy.string());
    ASSERT_TRUE(lib) << lib.error();
    EXPECT_TRUE(library_resident(copy.string()));
    lib->reset();
    EXPECT_EQ(library_resident(copy.string()), stays);
  }
}

TEST(SharedLibrary, MappedFromAFolderMeansInsideItByWholeComponents) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "demo";
  fs::create_directories(folder / "lib");
  fs::create_directories(dir.path() / "demo2");
  fs::copy_file(test_app("cpp_v1"), folder / "lib" / "app.so");
  auto lib = load_library_quiet((folder / "lib" / "app.so").string());
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_TRUE(library_mapped_from(folder));
  EXPECT_TRUE(library_mapped_from(dir.path() / "demo" / "."));
  EXPECT_TRUE(library_mapped_from(dir.path() / "demo2" / ".." / "demo" / ""));
  EXPECT_FALSE(library_mapped_from(dir.path() / "dem"));
  EXPECT_FALSE(library_mapped_from(dir.path() / "demo2"));
  lib->reset();
  EXPECT_FALSE(library_mapped_from(folder));
}

}  // namespace
}  // namespace velkor::os
