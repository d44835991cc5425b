/*
 * Checks that at_position appends the line and column to a message in both position forms, the
 * comma form differing only by a comma after the line number.
 */
#include "core/json_read.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velkor::core
