/*
 * Checks both position forms, and that read_strict reports a byte-order mark, a bad literal and
 * trailing text at the place where reading stopped.
 */
#include "core/json/json_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velkor::core {
namespace {

TEST(AtPositionTest, BothFormsNameTheLineAndColumn) {
  struct Case {
    PositionForm form;
    std::string wanted;
  };
  const Case cases[] = {
      {PositionForm::kPlain, "missing field `id` at line 3 column 7"},
      {PositionForm::kComma, "missing field `id` at line 3, column 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(at_position("missing field `id`", {3, 7}, c.form), c.wanted);
  }
}

// Builds the value and never finds a fault of its own.
struct ValueReader : nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  // The false turns off exceptions in the library's DOM builder, and error() never reports a
  // fault, so every fault text comes from read_strict itself.
  explicit ValueReader(nlohmann::json& value) : json_sax_dom_parser(value, false) {}
  std::optional<std::string> error() const { return std::nullopt; }
};

TEST(ReadStrictTest, FaultsNameWhereTheTextWentWrong) {
  struct Case {
    std::string text;
    std::optional<std::string> fault;
  };
  // After the newline, the two spaces and "tru" are columns 1 to 5, and the lexer fails on reading
  // '}' at column 6. In "{} {}", the fourth byte '{' is read and rejected as text after the value.
  const Case cases[] = {
      {"{\"a\": [1, 2]}", std::nullopt},
      {"\xEF\xBB\xBF{}", "expected value (byte-order mark) at line 1 column 1"},
      {"{\"a\":\n  tru}", "invalid JSON at line 2 column 6"},
      {"{} {}", "invalid JSON at line 1 column 4"},
  };
  for (const auto& c : cases) {
    nlohmann::json value;
    ValueReader reader(value);
    ReadPosition where;
    EXPECT_EQ(read_strict(c.text, reader, where), c.fault) << c.text;
  }
}

}  // namespace
}  // namespace velkor::core
