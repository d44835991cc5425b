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
      {"info", Level::Info, "velkor_store", true},
      {"info", Level::Debug, "velkor_store", false},
      {"DEBUG", Level::Debug, "x", true},
      {"Warn", Level::Info, "x", false},
      {"off", Level::Error, "x", false},
      // No directives: only ERROR.
      {"", Level::Error, "x", true},
      {"", Level::Warn, "x", false},
      // A target and its sub-targets, never a longer name that merely shares the prefix.
      {"info,velkor_gateway=debug", Level::Debug, "velkor_gateway", true},
      {"info,velkor_gateway=debug", Level::Debug, "velkor_gateway::session", true},
      {"info,velkor_gateway=debug", Level::Debug, "velkor_gatewayx", false},
      {"info,velkor_gateway=debug", Level::Debug, "velkor_pipeline", false},
      {"info,velkor_gateway=debug", Level::Info, "velkor_pipeline", true},
      {"warn,velkor_host=off", Level::Error, "velkor_host::host", false},
      {"warn,velkor_host=off", Level::Error, "velkor_admin", true},
      // The longest target wins whatever the order.
      {"velkor_host=info,velkor_host::logs=error", Level::Info, "velkor_host::logs", false},
      {"velkor_host::logs=error,velkor_host=info", Level::Info, "velkor_host::logs", false},
      {"velkor_host::logs=error,velkor_host=info", Level::Info, "velkor_host::host", true},
      // Target directives alone leave other targets at ERROR.
      {"velkor_host=info", Level::Warn, "velkor_admin", false},
      {"velkor_host=info", Level::Error, "velkor_admin", true},
      // A target alone enables every level for it.
      {"velkor_store", Level::Trace, "velkor_store::kv", true},
      {"warn , velkor_admin = TRACE", Level::Trace, "velkor_admin", true},
      // Any directive that does not parse turns the whole text into "info".
      {"debug,velkor_host=loud", Level::Debug, "velkor_host", false},
      {"debug,velkor_host=loud", Level::Info, "velkor_host", true},
      {"error,a=b=c", Level::Info, "a", true},
      {"error,=debug", Level::Info, "x", true},
      {"error,bad target", Level::Info, "x", true},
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
