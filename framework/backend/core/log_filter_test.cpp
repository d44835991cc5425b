#include "core/log_filter.h"

#include <gtest/gtest.h>

namespace velkor::log {
namespace {

struct FilterCase {
  std::string_view directives;
  Level level;
  std::string_view target;
  bool expected;
};

TEST(LogFilterTest, DecidesByLongestMatchingTarget) {
  const FilterCase cases[] = {
      // A bare level is the general level.
      {"info", Level::kInfo, "velkor_store", true},
      {"info", Level::kDebug, "velkor_store", false},
      {"DEBUG", Level::kDebug, "x", true},
      {"Warn", Level::kInfo, "x", false},
      {"off", Level::kError, "x", false},
      // No directives: only ERROR.
      {"", Level::kError, "x", true},
      {"", Level::kWarn, "x", false},
      // A target and its sub-targets, never a longer name that merely shares the prefix.
      {"info,velkor_gateway=debug", Level::kDebug, "velkor_gateway", true},
      {"info,velkor_gateway=debug", Level::kDebug, "velkor_gateway::session", true},
      {"info,velkor_gateway=debug", Level::kDebug, "velkor_gatewayx", false},
      {"info,velkor_gateway=debug", Level::kDebug, "velkor_pipeline", false},
      {"info,velkor_gateway=debug", Level::kInfo, "velkor_pipeline", true},
      {"warn,velkor_host=off", Level::kError, "velkor_host::host", false},
      {"warn,velkor_host=off", Level::kError, "velkor_admin", true},
      // The longest target wins whatever the order.
      {"velkor_host=info,velkor_host::logs=error", Level::kInfo, "velkor_host::logs", false},
      {"velkor_host::logs=error,velkor_host=info", Level::kInfo, "velkor_host::logs", false},
      {"velkor_host::logs=error,velkor_host=info", Level::kInfo, "velkor_host::host", true},
      // Target directives alone leave other targets at ERROR.
      {"velkor_host=info", Level::kWarn, "velkor_admin", false},
      {"velkor_host=info", Level::kError, "velkor_admin", true},
      // A target alone enables every level for it.
      {"velkor_store", Level::kTrace, "velkor_store::kv", true},
      {"warn , velkor_admin = TRACE", Level::kTrace, "velkor_admin", true},
      // Any directive that does not parse turns the whole text into "info".
      {"debug,velkor_host=loud", Level::kDebug, "velkor_host", false},
      {"debug,velkor_host=loud", Level::kInfo, "velkor_host", true},
      {"error,a=b=c", Level::kInfo, "a", true},
      {"error,=debug", Level::kInfo, "x", true},
      {"error,bad target", Level::kInfo, "x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::from_config(c.directives).enabled(c.level, c.target), c.expected)
        << "directives \"" << c.directives << "\" level " << level_name(c.level) << " target "
        << c.target;
  }
}

TEST(LogFilterTest, ParseReportsTheBadDirective) {
  auto bad = Filter::parse("info,velkor_host=loud");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("velkor_host=loud"), std::string::npos);
  EXPECT_TRUE(Filter::parse("info,,velkor_host=debug").has_value());
}

}  // namespace
}  // namespace velkor::log
