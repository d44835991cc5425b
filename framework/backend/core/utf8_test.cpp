#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::core {
namespace {

using namespace std::string_literals;

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

TEST(Utf8, AcceptsWellFormedTextOnly) {
  const struct {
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
      {"\xe5\x41\x87", false},      // continuation missing in the middle
      {"\xff", false},
      {"ok\xfe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpartOnce) {
  const std::string r(kFffd);
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"ok 汉", "ok 汉"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xE6\xB1", r},                      // cut character
      {"\xF0\x9F\x98x", r + "x"},           // cut 4-byte character
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xC0\xAF", r + r},                  // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE6\xB1\xE6\xB1\x89", r + "汉"},
  };
  for (const auto& c : cases) {
    const auto out = utf8_lossy(c.in);
    EXPECT_EQ(out, c.want) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

// Calls `check(head, tail)` with runs of ASCII before and after a case's text that put it at the
// start, inside, across and at the end of each eight-byte step.
template <class Check>
void at_every_place(Check&& check) {
  for (std::size_t before = 0; before <= 17; ++before) {
    for (const std::size_t after : {0, 1, 7, 8, 9, 16}) {
      check(std::string(before, 'a'), std::string(after, 'b'));
    }
  }
}

// Long runs of ASCII are checked several bytes at a time: a character or a bad byte is found
// wherever it sits in such a run, at the start, inside, across or at the end of each step.
TEST(Utf8, FindsCharactersAndBadBytesAnywhereInLongAsciiRuns) {
  const std::string r(kFffd);
  const struct {
    std::string inner;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"汉", true, "汉"},
      {"😀", true, "😀"},
      {"\x7f", true, "\x7f"},
      {"\xff", false, r},
      {"\x80", false, r},
      {"\xe6\xb1", false, r},              // cut character
      {"\xed\xa0\x80", false, r + r + r},  // surrogate
  };
  for (const auto& c : cases) {
    at_every_place([&](const std::string& head, const std::string& tail) {
      const std::string in = head + c.inner + tail;
      EXPECT_EQ(is_valid_utf8(in), c.valid) << testing::PrintToString(in);
      EXPECT_EQ(utf8_lossy(in), head + c.lossy + tail) << testing::PrintToString(in);
    });
  }
}

TEST(Utf8, PrefixNeverEndsInsideACharacter) {
  const struct {
    std::string text;
    std::size_t max_bytes;
    std::string want;
  } cases[] = {
      {"汉汉", 4, "汉"},
      {"汉汉", 6, "汉汉"},
      {"ab", 1, "a"},
      {"ab字", 5, "ab字"},
      {"ab字c", 4, "ab"},
      {"ab字c", 3, "ab"},
      {"ab字c", 2, "ab"},
      {"a😀", 4, "a"},
      {"字", 0, ""},
      // Stray continuation bytes are characters of their own: the cut does not eat them.
      {"\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"},
      {"\xC3\xA9\x80\x80", 3, "\xC3\xA9\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.max_bytes), c.want)
        << testing::PrintToString(c.text) << " at " << c.max_bytes;
  }
}

TEST(Utf8, CountsAndTakesCharactersNotBytes) {
  const struct {
    std::string text;
    std::size_t count;
    std::string first;  // first_chars(text, count)
    std::size_t chars;  // count_chars(text)
  } cases[] = {
      {"字字字", 2, "字字", 3},
      {"a😀b", 2, "a😀", 3},
      {"ab", 5, "ab", 2},
      {"", 1, "", 0},
      // Each byte that does not start a character counts as one.
      {"\xff\xfe"
       "a",
       2, "\xff\xfe", 3},
      {"\xE5\x87"
       "a",
       1, "\xE5", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_chars(c.text, c.count), c.first) << testing::PrintToString(c.text);
    EXPECT_EQ(count_chars(c.text), c.chars) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(count_chars(std::string(500, 'a') + "字"), 501u);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {" \t\r\n hi \x0b\x0c", "hi"},
      {"\u3000\u00a0\u2003hi\u2028\u202f\u205f\u0085\u1680", "hi"},
      {"\u3000\u00A0 a b\t\u2029", "a b"},
      {"字 ", "字"},
      {" 字\u3000字 ", "字\u3000字"},
      {"\u200b hi \u200b", "\u200b hi \u200b"},  // zero-width space is not white space
      {"\u200B", "\u200B"},
      {"hi \xe3\x80", "hi \xe3\x80"},  // a cut character is kept as it is
      {"\x80 hi \xa0", "\x80 hi \xa0"},
      {"\xF0\xE3\x80\x80", "\xF0"},  // a stray lead byte stays, the U+3000 after it goes
      {"\xc2\xa0", ""},
      {" \n ", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_space(c.in), c.want) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(trim_unicode_space_start("\u3000 a "), "a ");
  EXPECT_EQ(trim_unicode_space_start("\xa0 a"), "\xa0 a");
}

TEST(Utf8, SplitsOnRunsOfUnicodeWhiteSpace) {
  using Items = std::vector<std::string_view>;
  const struct {
    std::string in;
    std::size_t max;
    Items want;
  } cases[] = {
      {"2024-03-09T07:05:03Z ERROR velkor_host::host: 失败 x=1",
       3,
       {"2024-03-09T07:05:03Z", "ERROR", "velkor_host::host:"}},
      {"  a\u3000\u00a0b\tc  ", 5, {"a", "b", "c"}},
      {"a b", 1, {"a"}},
      {"\u200b x", 2, {"\u200b", "x"}},  // zero-width space is not white space
      {"\xff\xfe y", 2, {"\xff\xfe", "y"}},
      {" \n ", 3, {}},
      {"", 2, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_unicode_space(c.in, c.max), c.want) << testing::PrintToString(c.in);
  }
}

TEST(Utf8, TrimsAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_ascii_space(" \t\r\n\v\fkey \n"), "key");
  EXPECT_EQ(trim_ascii_space("a b"), "a b");
  EXPECT_EQ(trim_ascii_space("\u3000key"), "\u3000key");
  EXPECT_EQ(trim_ascii_space(" \n "), "");
  EXPECT_EQ(trim_ascii_space(""), "");
}

TEST(Utf8, QuotedEscapesQuotesBackslashesControlAndBidiCharacters) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"my.app", R"("my.app")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"it's", R"("it's")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\x00"s, R"("\0")"},
      {"\x1b[31mred", R"("\u{1b}[31mred")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"x\xc2\x85y\xc2\x9f", R"("x\u{85}y\u{9f}")"},    // C1 controls
      {"\u202Eppa\u202C", R"("\u{202e}ppa\u{202c}")"},  // bidirectional overrides
      {"\u061C\u200E\u200F\u202A\u2066\u2069",
       R"("\u{61c}\u{200e}\u{200f}\u{202a}\u{2066}\u{2069}")"},
      {"\u200D\u2028\u2070", "\"\u200D\u2028\u2070\""},  // neighbours of those kept
      {"\xc2\xa0é应用😀", "\"\xc2\xa0é应用😀\""},          // other non-ASCII as it is
      {"a\xff"
       "b\xc3",
       R"("a\xffb\xc3")"},  // bytes outside UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quote_escaped(c.text), c.want) << c.text;
}

// Long runs of printable ASCII are passed over several bytes at a time: a byte to escape is
// found wherever it sits in such a run, and the bytes around it are kept.
TEST(Utf8, EscapesWhatNeedsItAnywhereInLongAsciiRuns) {
  const struct {
    std::string inner;
    std::string quoted;   // as quote_escaped writes it, without the quotes
    std::string control;  // as append_control_escaped writes it
  } cases[] = {
      {"\x00"s, R"(\0)", R"(\0)"},
      {"\n", R"(\n)", R"(\n)"},
      {"\x1f", R"(\u{1f})", R"(\u{1f})"},
      {" ", " ", " "},
      {"~", "~", "~"},
      {"\x7f", R"(\u{7f})", R"(\u{7f})"},
      {"\"", R"(\")", "\""},
      {"\\", R"(\\)", "\\"},
      {"!#[]", "!#[]", "!#[]"},  // the neighbours of '"' and '\'
      {"\xc2\x85", R"(\u{85})", R"(\u{85})"},
      {"\u202E", R"(\u{202e})", R"(\u{202e})"},
      {"汉", "汉", "汉"},
      {"\xff", R"(\xff)", R"(\xff)"},
  };
  for (const auto& c : cases) {
    at_every_place([&](const std::string& head, const std::string& tail) {
      const std::string in = head + c.inner + tail;
      EXPECT_EQ(quote_escaped(in), '"' + head + c.quoted + tail + '"')
          << testing::PrintToString(in);
      std::string out = "x";
      append_control_escaped(out, in);
      EXPECT_EQ(out, "x" + head + c.control + tail) << testing::PrintToString(in);
    });
  }
}

}  // namespace
}  // namespace velkor::core
