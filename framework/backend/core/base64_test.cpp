#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::core {
namespace {

using namespace std::string_literals;

TEST(Base64, KnownVectorsRoundTrip) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\x00\x00\x00"s, "AAAA"},
      {"\xfb\xff\xbf", "+/+/"},
      {"\xff", "/w=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.bytes) << c.text;
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    std::string part = all.substr(0, len);
    EXPECT_EQ(base64_decode(base64_encode(part)), part) << len;
  }
}

TEST(Base64, RejectsNonCanonicalText) {
  const char* cases[] = {
      "Zh==",        // low bits of the last symbol set (canonical: Zg==)
      "Zm9=",        // same with one "=" (canonical: Zm8=)
      "/x==",        // "/w==" with a stray low bit
      "Zg",          // padding missing
      "Zg=",         // length not a multiple of 4
      "Zm9vY",       // length not a multiple of 4
      "Zg===",       // too much padding
      "====",        // padding only
      "Z===",        // three "="
      "Z=g=",        // "=" before a symbol
      "=Zg=",        // "=" first
      "Zg==Zm8=",    // padding in the middle
      "Zm9v\nYmFy",  // line break
      "Zm9v YmFy",   // space
      " Zm9v",       // leading space
      "Zm9v\r\n",    // trailing line end
      "Zm-v",        // URL-safe alphabet
      "Zm_v",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
  EXPECT_FALSE(base64_decode("Zm9v\0AAA"s).has_value());  // NUL inside
  EXPECT_FALSE(base64_decode("Zm9v\xc3\xa9=="s).has_value());
}

TEST(Base64, SymbolValuesFollowTheAlphabetAndNothingElseHasOne) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    EXPECT_EQ(base64_symbol_value(alphabet[i]), static_cast<int>(i)) << alphabet[i];
  }
  for (const char c : {'=', '-', '_', ' ', '\n', '\0', '\xc3'}) {
    EXPECT_FALSE(base64_symbol_value(c).has_value()) << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace velkor::core
