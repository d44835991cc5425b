#include "qqapi/path.h"

#include <gtest/gtest.h>

#include "qqapi/text.h"

namespace velkor::qqapi {
namespace {

TEST(PathSegment, EncodesAllButUnreservedAndRefusesDotSegments) {
  const std::pair<std::string, std::string> ok[] = {
      {"AZaz09-._~", "AZaz09-._~"},     {"a/b", "a%2Fb"},         {"...", "..."},
      {"a b?c#d%", "a%20b%3Fc%23d%25"}, {"%2E%2E", "%252E%252E"}, {"群", "%E7%BE%A4"},
      {std::string("\0x", 2), "%00x"},
  };
  for (const auto& [id, want] : ok) EXPECT_EQ(path_segment(id), want) << id;
  for (const char* bad : {"", ".", ".."}) {
    auto r = path_segment(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(),
              framework_api_error(kErrBadRequest, std::string("路径标识非法: \"") + bad + "\""));
  }
}

TEST(Utf8, LossyDecodingAndPrefixesKeepCharactersWhole) {
  EXPECT_EQ(utf8_lossy("ok 汉"), "ok 汉");
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xE6\xB1"), "\xEF\xBF\xBD");                              // cut character
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"
                       "x"),
            "\xEF\xBF\xBD"
            "x");  // cut 4-byte character
  EXPECT_EQ(utf8_prefix("汉汉", 4), "汉");
  EXPECT_EQ(utf8_prefix("汉汉", 6), "汉汉");
  EXPECT_EQ(utf8_prefix("ab", 1), "a");
}

}  // namespace
}  // namespace velkor::qqapi
