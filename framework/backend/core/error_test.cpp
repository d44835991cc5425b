/*
 * Tests that Error keeps its kind and text through every maker, the moving accessor, printing,
 * equality and a Result; each case checks kind(), is() against all four kinds, the printed form
 * and the text.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

namespace velkor::core {
namespace {

template <class T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Each maker gives its kind and keeps the text byte for byte (UTF-8, a NUL, nothing at all);
// the text moves out unchanged; an error is only ever of its own kind.
TEST(Error, MakersKeepKindAndText) {
  // The length 3 matters: built from a plain C string, the text would stop at the NUL and keep
  // only "a".
  const std::string with_nul("a\0b", 3);
  struct Case {
    Error made;
    ErrorKind kind;
    std::string text;
    std::string shown;
  } cases[] = {
      {Error::failed("应用 echo 面板动作处理崩溃 code=0xc0000005"), ErrorKind::kFailed,
       "应用 echo 面板动作处理崩溃 code=0xc0000005",
       "failed: 应用 echo 面板动作处理崩溃 code=0xc0000005"},
      {Error::not_found("工具未注册: alpha（不存在或提供方已卸载）"), ErrorKind::kNotFound,
       "工具未注册: alpha（不存在或提供方已卸载）",
       "not_found: 工具未注册: alpha（不存在或提供方已卸载）"},
      {Error::refused(""), ErrorKind::kRefused, "", "refused: "},
      {Error::busy(with_nul), ErrorKind::kBusy, with_nul, "busy: " + with_nul},
      {Error(ErrorKind::kBusy, " trailing space "), ErrorKind::kBusy, " trailing space ",
       "busy:  trailing space "},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.made.kind(), c.kind) << c.made;
    for (auto other :
         {ErrorKind::kFailed, ErrorKind::kNotFound, ErrorKind::kRefused, ErrorKind::kBusy}) {
      EXPECT_EQ(c.made.is(other), other == c.kind) << c.made << " is " << other;
    }
    EXPECT_EQ(printed(c.made), c.shown);
    EXPECT_EQ(c.made.text(), c.text);
    // Moving the text out is the last use of c.made in the loop, so the moved-from error is never
    // read again.
    EXPECT_EQ(std::move(c.made).text(), c.text);
  }
}

TEST(Error, EqualOnlyWithTheSameKindAndText) {
  // Equality is the defaulted memberwise one, so a trailing space alone makes two errors differ.
  EXPECT_EQ(Error::busy("x"), Error(ErrorKind::kBusy, "x"));
  EXPECT_NE(Error::busy("x"), Error::failed("x"));
  EXPECT_NE(Error::busy("x"), Error::busy("x "));
}

TEST(Error, TravelsInAResult) {
  const auto pick = [](bool ok) -> Result<int> {
    if (!ok) return std::unexpected(Error::not_found("没有"));
    return 7;
  };
  EXPECT_EQ(pick(true), 7);
  const auto missing = pick(false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Error::not_found("没有"));
}

}  // namespace
}  // namespace velkor::core
