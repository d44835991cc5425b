/*
 * Checks the UTF-8 helpers on characters of one to four bytes and on bytes that form no valid
 * character, which must count as one non-space character each.
 */
#include "pipeline/text.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::pipeline {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {" \t\r\n hi \x0b\x0c", "hi"},
      {"\u3000\u00a0\u2003hi\u2028\u202f\u205f\u0085\u1680", "hi"},
      {"字 ", "字"},
      {" 字\u3000字 ", "字\u3000字"},
      {"\u200b hi \u200b", "\u200b hi \u200b"},  // zero-width space is not white space
      {"hi \xe3\x80", "hi \xe3\x80"},            // a cut character is kept as it is
      {"\x80 hi \xa0", "\x80 hi \xa0"},
      {"\xc2\xa0", ""},
      {"   ", ""},
      {"", ""},
  };
  // The input is streamed with a failure, so the failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << c.in;
  EXPECT_EQ(trim_start("\u3000 a "), "a ");
}

TEST(Text, FirstCharsCountsCharactersNotBytes) {
  EXPECT_EQ(first_chars("字字字", 2), "字字");
  EXPECT_EQ(first_chars("a😀b", 2), "a😀");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  // The literal is split so that "a" is not read as a further hex digit of \xfe.
  EXPECT_EQ(first_chars("\xff\xfe"
                        "a",
                        2),
            "\xff\xfe");
}

TEST(Text, CutAtCharBoundary) {
  EXPECT_EQ(cut_at_char_boundary("ab字", 5), "ab字");
  // A limit of 4 falls inside 字 (bytes 2 to 4), so the whole character is left out.
  EXPECT_EQ(cut_at_char_boundary("ab字c", 4), "ab");
  EXPECT_EQ(cut_at_char_boundary("ab字c", 3), "ab");
  EXPECT_EQ(cut_at_char_boundary("ab字c", 2), "ab");
  EXPECT_EQ(cut_at_char_boundary("ab", 1), "a");
}

}  // namespace
}  // namespace velkor::pipeline
