#include "os/shared_library.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::os {
namespace {

const std::string kEcho = VELKOR_TEST_APPS_DIR "/libvelkor_test_echo.so";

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

}  // namespace
}  // namespace velkor::os
