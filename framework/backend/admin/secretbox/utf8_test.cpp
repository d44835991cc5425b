/*
 * Checks the UTF-8 test against a table of byte strings with the verdict each should get, and the
 * trim against white space at both ends, inside, alone and absent.
 */
#include "admin/secretbox/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::admin::secretbox {
namespace {

using namespace std::string_literals;

TEST(Utf8, AcceptsWellFormedTextOnly) {
  struct Case {
    // A std::string, so the case built with the s suffix keeps its NUL byte instead of ending
    // before it.
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"ascii", true},
      {"凭证 é 😀", true},
      {"\x00"s, true},
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
      {"\x80", false},             // lone continuation
      {"\xc3", false},             // cut short
      {"\xe5\x87", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xff", false},
      {"ok\xfe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, TrimsAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t\r\n\v\fkey \n"), "key");
  EXPECT_EQ(trim_white_space("a b"), "a b");
  // White space alone becomes an empty view.
  EXPECT_EQ(trim_white_space(" \n "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace velkor::admin::secretbox
