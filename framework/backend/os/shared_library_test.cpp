/*
 * Exercises the shared library functions on prebuilt test libraries from VELKOR_TEST_APPS_DIR:
 * loading and symbol lookup, reading the flags that keep a library mapped, residency before and
 * after closing, folder containment by path components, and load_library_copy's private copies and
 * refusals. A library that stays mapped after dlclose stays for the whole test process, and a
 * later dlopen of its path returns that mapping. So tests copy the libraries to fresh temporary
 * paths rather than loading one path twice, and each case builds a folder of its own.
 */
#include "os/shared_library.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "os/unique_fd.h"
#include "testing/files.h"
#include "testing/scoped.h"

namespace velkor::os {
namespace {

namespace fs = std::filesystem;

// The C test library; its velkor_app_abi_version returns 1.
const std::string kEcho = VELKOR_TEST_APPS_DIR "/libvelkor_test_echo.so";

// For example "cpp_unique" gives VELKOR_TEST_APPS_DIR "/libvelkor_test_cpp_unique.so".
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
  // libc.so.6 holds no "/", so it is tried as "./libc.so.6" in the working folder; an error naming
  // that path shows the loader's search path was not used.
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
  // Each step adds one plus a third of the size: 0, 1, 2, 3, 5, 7, 10, 14, 19 and on, so every
  // small prefix is tried and the large ones take few steps. Results are ignored; each call need
  // only return.
  for (std::size_t size = 0; size < whole.size(); size += 1 + size / 3) {
    std::ofstream(cut, std::ios::binary | std::ios::trunc) << whole.substr(0, size);
    (void)inspect_library_file(cut.string());
  }
  // After all the cut copies, the whole file still reads as having STB_GNU_UNIQUE symbols.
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
    // Each variant gets its own path: one that stays mapped would otherwise be handed back to a
    // later load of the same path.
    const fs::path copy = dir.path() / (std::string(variant) + ".so");
    fs::copy_file(test_app(variant), copy);
    EXPECT_FALSE(library_resident(copy.string()));
    auto lib = load_library_quiet(copy.string());
    ASSERT_TRUE(lib) << lib.error();
    EXPECT_TRUE(library_resident(copy.string()));
    lib->reset();
    // After reset only cpp_v1 is gone; the STB_GNU_UNIQUE and DF_1_NODELETE variants keep the path
    // resident.
    EXPECT_EQ(library_resident(copy.string()), stays);
  }
}

TEST(SharedLibrary, MappedFromAFolderMeansInsideItByWholeComponents) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "demo";
  fs::create_directories(folder / "lib");
  fs::create_directories(dir.path() / "demo2");
  // cpp_v1 is used because it unmaps on reset, which the last check needs.
  fs::copy_file(test_app("cpp_v1"), folder / "lib" / "app.so");
  auto lib = load_library_quiet((folder / "lib" / "app.so").string());
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_TRUE(library_mapped_from(folder));
  // Both spellings normalise to demo; dem matches only as a string prefix and demo2 is a sibling,
  // so neither holds the library.
  EXPECT_TRUE(library_mapped_from(dir.path() / "demo" / "."));
  EXPECT_TRUE(library_mapped_from(dir.path() / "demo2" / ".." / "demo" / ""));
  EXPECT_FALSE(library_mapped_from(dir.path() / "dem"));
  EXPECT_FALSE(library_mapped_from(dir.path() / "demo2"));
  lib->reset();
  EXPECT_FALSE(library_mapped_from(folder));
}

// A library loaded from its private copy keeps the code it was loaded with, whatever is written
// to its file afterwards through a descriptor opened before; the copy leaves nothing on disk, and
// what a load cut off earlier left is removed.
TEST(LibraryCopy, WhatIsWrittenToTheFileAfterTheLoadNeverReachesTheMappedCode) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "demo";
  const fs::path file = folder / "app.so";
  const fs::path scratch = dir.path() / "cache" / "dev-load";
  fs::create_directories(folder);
  fs::copy_file(kEcho, file);
  // A load-* folder as a cut-off load would leave one; load_library_copy removes it first, so
  // scratch must end up empty.
  fs::create_directories(scratch / "load-left");
  test::write_file(scratch / "load-left" / "app.so", "left by a load cut off");
  const std::string original = test::read_file(file);
  // Opened before the load and without truncating; its pwrite below overwrites the file in place,
  // which a mapping of the file itself would show.
  const UniqueFd writer(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(writer.get(), 0) << std::strerror(errno);

  auto lib = load_library_copy(file, scratch);
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_TRUE(fs::is_empty(scratch)) << "copies or leftovers stayed on disk";
  EXPECT_TRUE(library_resident(file.string()));
  EXPECT_TRUE(library_mapped_from(folder));
  auto abi = lookup_symbol(*lib, "velkor_app_abi_version");
  ASSERT_TRUE(abi) << abi.error();
  // The first 64 bytes of the exported function, taken before the overwrite to compare with those
  // after it.
  std::string code(64, '\0');
  std::memcpy(code.data(), *abi, code.size());

  const std::string garbage(original.size(), '\xCC');
  ASSERT_EQ(::pwrite(writer.get(), garbage.data(), garbage.size(), 0),
            static_cast<ssize_t>(garbage.size()));
  std::string now(code.size(), '\0');
  std::memcpy(now.data(), *abi, now.size());
  const bool unchanged = now == code;
  EXPECT_TRUE(unchanged) << "the mapped code changed with the file: it begins with "
                         << static_cast<int>(static_cast<unsigned char>(now[0]));
  // The function is called only when its bytes are unchanged, so a failing check never runs the
  // filler bytes.
  if (unchanged) {
    EXPECT_EQ(reinterpret_cast<unsigned (*)()>(*abi)(), 1u);
  }
  // The file as it was, so that closing a library mapped from it runs sound code.
  ASSERT_EQ(::pwrite(writer.get(), original.data(), original.size(), 0),
            static_cast<ssize_t>(original.size()));
  // The C library unmaps on reset, so afterwards the file is neither resident nor mapped from its
  // folder.
  lib->reset();
  EXPECT_FALSE(library_resident(file.string()));
  EXPECT_FALSE(library_mapped_from(folder));
}

// What is not the program's own is not copied, nor mapped.
TEST(LibraryCopy, RefusesAFileThatIsNotTheProgramsOwn) {
  // Giving a file to another account needs root; without it that case is skipped, and the test is
  // reported skipped after the others ran.
  const bool root = ::geteuid() == 0;
  test::TempDir dir;
  const fs::path scratch = dir.path() / "scratch";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    // Compared with the error after the file's path and ": "; "{file}" in it is replaced with that
    // path below.
    std::string refused;  // after "<file>: "
    bool needs_root = false;
  };
  const Case cases[] = {
      {"open to all", [](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0777), 0); },
       "其他用户可写的文件，请运行 chmod go-w {file}"},
      {"hard link",
       [](const fs::path& f) { fs::create_hard_link(f, f.parent_path() / "other.bin"); },
       "有其他硬链接的文件"},
      {"link",
       [](const fs::path& f) {
         // The real file moves to real.bin and a relative link takes its name, which opening with
         // O_NOFOLLOW refuses.
         fs::rename(f, f.parent_path() / "real.bin");
         fs::create_symlink("real.bin", f);
       },
       "是符号链接，不跟随"},
      {"another account's",
       [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); },
       "其他用户的文件（uid=65534）", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    // A folder per case, so one case's extra link or name does not reach the next; scratch is
    // shared.
    const fs::path folder = dir.path() / ("app" + std::to_string(round++));
    const fs::path file = folder / "app.so";
    fs::create_directories(folder);
    fs::copy_file(kEcho, file);
    c.spoil(file);
    auto lib = load_library_copy(file, scratch);
    ASSERT_FALSE(lib) << "loaded";
    std::string refused = file.string() + ": " + c.refused;
    if (const auto at = refused.find("{file}"); at != std::string::npos) {
      refused.replace(at, 6, file.string());
    }
    EXPECT_EQ(lib.error(), refused);
    EXPECT_FALSE(library_mapped_from(folder));
    // The refusal comes before scratch is made, so scratch stays absent or empty.
    EXPECT_TRUE(!fs::exists(scratch) || fs::is_empty(scratch));
  }
  if (!root) GTEST_SKIP() << "another account's file was left out: giving one needs root";
}

// Apps find the libraries they bring beside them (RUNPATH $ORIGIN) from the copy as well: the
// program's own neighbours are copied with it, a link to one by its bare name made again, and a
// neighbour others can write is left out.
TEST(LibraryCopy, TheProgramsOwnLibrariesBesideItAreFoundThroughOrigin) {
  test::TempDir dir;
  // needs_dep needs this library from beside it, found through RUNPATH $ORIGIN.
  const std::string dep = "libvelkor_test_dep.so";
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> place;
    bool loads;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, false},
      {"open to others",
       [&](const fs::path& folder) {
         fs::copy_file(VELKOR_TEST_APPS_DIR "/" + dep, folder / dep);
         // Mode 0666 lets others write it, so the copy leaves it out and the load fails as when it
         // is missing.
         ASSERT_EQ(::chmod((folder / dep).c_str(), 0666), 0);
       },
       false},
      {"beside it",
       [&](const fs::path& folder) { fs::copy_file(VELKOR_TEST_APPS_DIR "/" + dep, folder / dep); },
       true},
      {"a link beside it to a versioned file",
       [&](const fs::path& folder) {
         // The versioned file is copied for holding ".so." in its name, and the link, whose target
         // is a bare name, is made again in the copy folder.
         fs::copy_file(VELKOR_TEST_APPS_DIR "/" + dep, folder / (dep + ".1"));
         fs::create_symlink(dep + ".1", folder / dep);
       },
       true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path() / ("app" + std::to_string(round++));
    fs::create_directories(folder);
    fs::copy_file(test_app("needs_dep"), folder / "app.so");
    c.place(folder);
    auto lib = load_library_copy(folder / "app.so", dir.path() / "scratch");
    EXPECT_EQ(lib.has_value(), c.loads) << (lib ? "loaded" : lib.error());
    if (!lib) {
      // The loader's error names the library it could not find.
      EXPECT_NE(lib.error().find(dep), std::string::npos) << lib.error();
      continue;
    }
    // The copy folder goes as soon as dlopen returns, a successful load included.
    EXPECT_TRUE(fs::is_empty(dir.path() / "scratch"));
    lib->reset();
  }
}

}  // namespace
}  // namespace velkor::os
