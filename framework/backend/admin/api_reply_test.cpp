/*
 * Checks the reply builders against their written text, and read_config_json against each kind of
 * stored setting.
 */
#include "admin/api_reply.h"

#include <gtest/gtest.h>

#include "store/settings.h"
#include "testing/admin_test_support.h"

namespace velkor::admin {
namespace {

using nlohmann::json;

TEST(ApiReply, BuildersAndRouteFieldsAreWrittenInKeyOrder) {
  EXPECT_EQ(write_json(reply_ok("已停止").value()), R"({"detail":"已停止","ok":true})");
  EXPECT_EQ(write_json(reply_fail_owned(std::string("不行")).with("reason_code", "E1").value()),
            R"({"detail":"不行","ok":false,"reason_code":"E1"})");
  // B sorts before a because uppercase bytes come first (0x42 < 0x61), and route fields share one
  // ordering with ok and detail.
  EXPECT_EQ(write_json(reply_ok_owned("x").with("B", 1).with("a", json::array()).value()),
            R"({"B":1,"a":[],"detail":"x","ok":true})");
  EXPECT_EQ(write_json(reply_fail("y").take()), R"({"detail":"y","ok":false})");
}

TEST(ApiReply, ConfigJsonIsNoneWhenAbsentOrNotJson) {
  // The fixture gives a real store in a temporary folder, so settings go through the real table.
  test::AdminFixture f;
  ASSERT_TRUE(store::set_setting(*f.store, "k.json", R"({"a":[1]})"));
  ASSERT_TRUE(store::set_setting(*f.store, "k.text", "not json"));
  ASSERT_TRUE(store::set_setting(*f.store, "k.empty", ""));
  EXPECT_EQ(read_config_json(*f.store, "k.json"), json::parse(R"({"a":[1]})"));
  EXPECT_EQ(read_config_json(*f.store, "k.text"), std::nullopt);
  // An empty value is not JSON, so it reads as none, the same as a missing key.
  EXPECT_EQ(read_config_json(*f.store, "k.empty"), std::nullopt);
  EXPECT_EQ(read_config_json(*f.store, "k.missing"), std::nullopt);
}

}  // namespace
}  // namespace velkor::admin
