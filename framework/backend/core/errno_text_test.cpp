/*
 * Checks that each errno_text form carries strerror's words for the number, with the prefix or the
 * number added around them.
 */
#include "core/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace velkor::core {
namespace {

TEST(ErrnoTextTest, EveryFormSaysTheSystemsWords) {
  const std::string enoent = std::strerror(ENOENT);
  struct Case {
    std::string got;
    std::string wanted;
  };
  // The numbered case hard-codes 2, the value ENOENT has on Linux.
  const Case cases[] = {
      {errno_text(ENOENT), enoent},
      {errno_text("/a/b", ENOENT), "/a/b: " + enoent},
      {errno_text("rename /a/b", EEXIST), std::string("rename /a/b: ") + std::strerror(EEXIST)},
      {errno_text_numbered(ENOENT), enoent + " (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.wanted);
}

}  // namespace
}  // namespace velkor::core
