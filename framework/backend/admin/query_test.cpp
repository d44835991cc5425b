/*
 * Pins down the contract of the query readers with examples: how pieces and values are matched
 * literally, which integer spellings query_param_i64 takes or passes over, strict percent-decoding
 * of name and app_key, and the clamp on the recent-events limit.
 */
#include "admin/query.h"

#include <gtest/gtest.h>

namespace velkor::admin {
namespace {

TEST(QueryParams, PiecesNamesAndValuesAreTakenLiterally) {
  EXPECT_EQ(query_param("a=1&b=2", "b"), "2");
  EXPECT_EQ(query_param("&&a=&a=2", "a"), "");    // the first match, empty included
  EXPECT_EQ(query_param("a&a=x=y", "a"), "x=y");  // a piece without "=" is skipped
  // Names are compared byte for byte, so a piece named "A" does not answer for "a".
  EXPECT_EQ(query_param("A=1", "a"), std::nullopt);
  // Values are not decoded: "%20" and "+" come back unchanged.
  EXPECT_EQ(query_param("bot_id=a%20b+c", "bot_id"), "a%20b+c");
  EXPECT_EQ(query_param("", "a"), std::nullopt);

  struct Case {
    std::string query;
    std::optional<std::int64_t> value;
  };
  // In the cases below, "n=abc&n=60000" shows a non-integer piece passed over for a later one. One
  // past the int64 maximum is refused while the minimum itself is taken.
  // "n=-9223372036854775809&n=3" falls through to 3. Leading zeros as in "007" are accepted.
  for (const auto& c : std::vector<Case>{
           {"n=42", 42},
           {"n=+5", 5},
           {"n=-7", -7},
           {"n=abc&n=60000", 60000},
           {"n=1e3", std::nullopt},
           {"n=", std::nullopt},
           {"n=+", std::nullopt},
           {"n=-", std::nullopt},
           {"n=+-1", std::nullopt},
           {"n= 1", std::nullopt},
           {"n=0x10", std::nullopt},
           {"n=9223372036854775807", 9223372036854775807},
           {"n=9223372036854775808", std::nullopt},
           {"n=-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
           {"n=-9223372036854775809&n=3", 3},
           {"n=007", 7},
       }) {
    EXPECT_EQ(query_param_i64(c.query, "n"), c.value) << c.query;
  }
}

TEST(QueryParams, NameAndAppKeyArePercentDecodedStrictly) {
  // The console pages send encodeURIComponent(name).
  EXPECT_EQ(require_name_param("%E8%BF%90%E5%8A%A8%20%E5%8A%A9%E6%89%8B"), "运动 助手");
  // A literal "+" stays "+", while "%2B" decodes to one.
  EXPECT_EQ(require_name_param("a+b%2B"), "a+b+");
  EXPECT_EQ(require_name_param("plain"), "plain");
  EXPECT_EQ(require_name_param(""), "");
  EXPECT_EQ(require_app_key_param("k%2Fv"), "k/v");
  EXPECT_EQ(require_name_param(std::nullopt), std::unexpected("缺少 name 参数"));
  EXPECT_EQ(require_app_key_param(std::nullopt), std::unexpected("缺少 app_key 参数"));
  // Each of these either breaks the "%XX" rule or decodes to bytes that are not UTF-8, and each
  // reader refuses them with its own message.
  for (const char* bad : {"%", "a%2", "%zz", "%G0", "%ff", "%C3%28", "100%"}) {
    EXPECT_EQ(require_name_param(bad), std::unexpected("name 参数编码无效")) << bad;
    EXPECT_EQ(require_app_key_param(bad), std::unexpected("app_key 参数编码无效")) << bad;
  }
}

TEST(QueryParams, RecentEventsLimitIsClamped) {
  EXPECT_EQ(recent_events_limit(std::nullopt), 30);
  EXPECT_EQ(recent_events_limit(0), 1);
  EXPECT_EQ(recent_events_limit(-7), 1);
  EXPECT_EQ(recent_events_limit(1), 1);
  EXPECT_EQ(recent_events_limit(2), 2);
  EXPECT_EQ(recent_events_limit(200), 200);
  EXPECT_EQ(recent_events_limit(201), 200);
}

}  // namespace
}  // namespace velkor::admin
