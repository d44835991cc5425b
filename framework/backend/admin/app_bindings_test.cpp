/*
 * Stores one well-formed binding and four that are not, then checks what load_app_bindings makes
 * of each.
 */
#include "admin/app_bindings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/settings.h"
#include "testing/scoped.h"

namespace velkor::admin {
namespace {

namespace fs = std::filesystem;

TEST(LoadAppBindings, ReadsEachAppsListAndBindsNothingForAValueThatIsNotAListOfIds) {
  velkor::test::TempDir dir;
  const fs::path root = dir.path();
  {
    auto store = store::open_store(root / "velkor.db");
    ASSERT_TRUE(store) << store.error().to_string();
    // Beta is not JSON, gamma holds a number, delta is empty, and upper differs from the prefix
    // only in case.
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"app.bind.alpha", R"(["B2","B1"])"}, {"app.bind.beta", "not json"},
        {"app.bind.gamma", R"(["B1",3])"},    {"app.bind.delta", "[]"},
        {"APP.BIND.upper", R"(["B9"])"},  // the prefix is matched exactly
    };
    for (const auto& [key, value] : settings) ASSERT_TRUE(store::set_setting(**store, key, value));

    const auto bindings = load_app_bindings(**store);
    // The stored order B2, B1 is kept, not sorted.
    EXPECT_EQ(bindings->get("alpha"), (std::vector<std::string>{"B2", "B1"}));
    EXPECT_TRUE(bindings->serves("alpha", "B1"));
    EXPECT_FALSE(bindings->serves("alpha", "B3"));
    // Each of these ends with no bots and serves even B3, which no setting names.
    for (const char* app : {"beta", "gamma", "delta"}) {
      EXPECT_TRUE(bindings->serves(app, "B3")) << app;
    }
    // A key whose case differs from the prefix gives no entry at all.
    EXPECT_FALSE(bindings->get("upper").has_value());
  }
}

}  // namespace
}  // namespace velkor::admin
