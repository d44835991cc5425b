/*
 * Checks that encoding is lowercase, that decoding accepts either case, that empty maps to empty,
 * and that odd lengths, spaces, signs and prefixes all decode to none.
 */
#include "core/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::core {
namespace {

using namespace std::string_literals;

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_encode("\x00\x01\xab\xff"s), "0001abff");
  EXPECT_EQ(hex_decode("0001abff"), "\x00\x01\xab\xff"s);
  EXPECT_EQ(hex_decode("0001ABFF"), "\x00\x01\xab\xff"s);
  EXPECT_EQ(hex_decode(""), "");
}

TEST(Hex, RejectsOddLengthAndNonDigits) {
  for (const char* text : {"0", "abc", "0g", "zz", " 00", "00 ", "0x00", "+1"}) {
    EXPECT_FALSE(hex_decode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace velkor::core
