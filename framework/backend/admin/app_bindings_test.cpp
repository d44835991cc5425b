#include "admin/app_bindings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "store/settings.h"

namespace velkor::admin {
namespace {

namespace fs = std::filesystem;

TEST(LoadAppBindings, ReadsEachAppsListAndBindsNothingForAValueThatIsNotAListOfIds) {
  std::string pattern = (fs::temp_directory_path() / "velkor-bind-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  {
    auto store = store::open_store(root / "velkor.db");
    ASSERT_TRUE(store) << store.error().to_string();
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"app.bind.alpha", R"(["B2","B1"])"}, {"app.bind.beta", "not json"},
        {"app.bind.gamma", R"(["B1",3])"},    {"app.bind.delta", "[]"},
        {"APP.BIND.upper", R"(["B9"])"},  // the prefix is matched exactly
    };
    for (const auto& [key, value] : settings) ASSERT_TRUE(store::set_setting(**store, key, value));

    const auto bindings = load_app_bindings(**store);
    EXPECT_EQ(bindings->get("alpha"), (std::vector<std::string>{"B2", "B1"}));
    EXPECT_TRUE(bindings->serves("alpha", "B1"));
    EXPECT_FALSE(bindings->serves("alpha", "B3"));
    for (const char* app : {"beta", "gamma", "delta"}) {
      EXPECT_TRUE(bindings->serves(app, "B3")) << app;
    }
    EXPECT_FALSE(bindings->get("upper").has_value());
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace velkor::admin
