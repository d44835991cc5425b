#include "core/ascii.h"

#include <gtest/gtest.h>

namespace velkor::core {
namespace {

TEST(AsciiIequals, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"wss", "WSS", true},
      {"Content-Type", "content-type", true},
      {"So", "sO", true},
      {"ws", "wss", false},  // length differs
      {"wss", "ws", false},
      {"ws ", "ws", false},  // spaces are not trimmed
      {"@", "`", false},     // the bytes just before 'A' and after 'Z' do not fold
      {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},  // non-ASCII letters compare as bytes
      {"\xC3\x84", "\xC3\x84", true},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0", 2), "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << "reversed: " << c.a;
  }
}

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Index.HTML"), "index.html");
  EXPECT_EQ(ascii_lower("@[`{\xC3\x84Z"), "@[`{\xC3\x84z");
  EXPECT_EQ(ascii_lower(""), "");
}

}  // namespace
}  // namespace velkor::core
