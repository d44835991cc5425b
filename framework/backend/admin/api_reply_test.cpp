#include "admin/api_reply.h"

#include <gtest/gtest.h>

#include "admin/admin_test_support.h"
#include "store/settings.h"

namespace velkor::admin {
namespace {

using nlohmann::json;

TEST(ApiReply, BuildersAndRouteFieldsAreWrittenInKeyOrder) {
  EXPECT_EQ(write_json(reply_ok("已停止").value()), R"({"detail":"已停止","ok":true})");
  EXPECT_EQ(write_json(reply_fail_owned(std::string("不行")).with("reason_code", "E1").value()),
            R"({"detail":"不行","ok":false,"reason_code":"E1"})");
  EXPECT_EQ(write_json(reply_ok_owned("x").with("B", 1).with("a", json::array()).value()),
            R"({"B":1,"a":[],"detail":"x","ok":true})");
  EXPECT_EQ(write_json(reply_fail("y").take()), R"({"detail":"y","ok":false})");
}

TEST(ApiReply, WritingMatchesTheLibraryWriterForEveryKindOfValue) {
  const std::string invalid_utf8 = "a\xff\xfe b\xc3";
  const std::vector<json> values = {
      json::parse(R"({"z":{"b":[1,-2,3.5,1e300,null,true,false],"a":{}},"a":[[],{"k":"v"}]})"),
      json{{"quote\"", "back\\slash"}, {"ctl", "\x01\n\t\r\b\f\x1f\x7f"}, {"中文", "文字 ✓ 😀"}},
      json{{"bad", invalid_utf8}, {invalid_utf8, 0}},
      json("plain"),
      json(std::numeric_limits<std::int64_t>::min()),
      json(std::numeric_limits<std::uint64_t>::max()),
      json(0.1),
      json(12.3),
      json(std::nan("")),
      json::array(),
      json::object(),
      json(nullptr),
  };
  // Long texts, with the special byte at every position of an eight-byte word.
  std::vector<json> all = values;
  for (const std::string special : {"\"", "\\", "\x01", "\x1f", "\x7f", " ", "é", "\xff"}) {
    for (std::size_t at = 0; at < 24; ++at) {
      std::string text(24, 'a');
      text.replace(at, 1, special);
      all.push_back(json(text));
      all.push_back(json{{text, text + "中文" + text}});
    }
  }
  for (const auto& value : all) {
    EXPECT_EQ(write_json(value), value.dump(-1, ' ', false, json::error_handler_t::replace))
        << value.dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

TEST(ApiReply, ConfigJsonIsNoneWhenAbsentOrNotJson) {
  test::AdminFixture f;
  ASSERT_TRUE(store::set_setting(*f.store, "k.json", R"({"a":[1]})"));
  ASSERT_TRUE(store::set_setting(*f.store, "k.text", "not json"));
  ASSERT_TRUE(store::set_setting(*f.store, "k.empty", ""));
  EXPECT_EQ(read_config_json(*f.store, "k.json"), json::parse(R"({"a":[1]})"));
  EXPECT_EQ(read_config_json(*f.store, "k.text"), std::nullopt);
  EXPECT_EQ(read_config_json(*f.store, "k.empty"), std::nullopt);
  EXPECT_EQ(read_config_json(*f.store, "k.missing"), std::nullopt);
}

}  // namespace
}  // namespace velkor::admin
