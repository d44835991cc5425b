/*
 * Table-driven tests pin down the grammar both decimal parsers accept: each case pairs a text with
 * its expected value or nullopt, and a failure prints the quoted text.
 */
#include "core/decimal.h"

#include <gtest/gtest.h>

#include <optional>

namespace velkor::core {
namespace {

TEST(ParseUnsignedDecimal, AcceptsOnlyAnOptionalPlusAndDigitsThatFit) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // The cases bracket the unsigned limit: UINT64_MAX parses with or without '+', while one more
  // overflows. More than one leading '+', any '-', spaces, separators, hex and fractions are all
  // refused.
  const Case cases[] = {
      {"0", 0},
      {"7200", 7200},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"+18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // overflow by one
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is not a digit here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_unsigned_decimal(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(ParseSignedDecimal, AcceptsOneSignAndTheWholeSigned64BitRange) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
  };
  // The signed cases test both ends of int64: INT64_MIN parses only when written negative, its
  // positive counterpart and anything below it are refused, and a second sign or any spacing
  // fails.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"123", 123},
      {"-123", -123},
      {"+123", 123},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775807", -INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},  // +(2^63)
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"-+1", std::nullopt},
      {"+-1", std::nullopt},
      {" -1", std::nullopt},
      {"- 1", std::nullopt},
      {"-1 ", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_signed_decimal(c.text), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace velkor::core
