/*
 * Checks that path_segment keeps unreserved bytes, encodes everything else, and refuses the empty
 * and dot ids.
 */
#include "qqapi/path.h"

#include <gtest/gtest.h>

namespace velkor::qqapi {
namespace {

// '%' itself is encoded, so pre-encoded "%2E%2E" cannot come out as "..". The NUL case is built
// with an explicit length so that the byte reaches the encoder and becomes %00.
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

}  // namespace
}  // namespace velkor::qqapi
