// Decoding of the request records, and the bounds of the body reader.
#include "admin/request_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "admin/debug_inject.h"
#include "admin/json_body.h"
#include "testing/memory_cap.h"

namespace velkor::admin {
namespace {

// Builds depth nested empty arrays, e.g. nested(2) is "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RequestRecords, ObjectAndArrayFormsDecodeAlike) {
  struct Case {
    std::string body;
    std::string app;
    std::vector<std::string> bots;
  };
  // The same AppBindBody goes through both forms, with bots left off, given as null or given
  // empty, and with whitespace around the value.
  for (const auto& c : std::vector<Case>{
           {R"({"app":"demo","bots":["1","2"]})", "demo", {"1", "2"}},
           {R"(["demo",["1","2"]])", "demo", {"1", "2"}},
           {R"(["demo"])", "demo", {}},  // `bots` may be left off at the end
           {R"({"app":"demo"})", "demo", {}},
           {R"({"app":"demo","bots":null})", "demo", {}},
           {" \n\t{\"bots\":[],\"app\":\"中文 app\"} \r\n", "中文 app", {}},
       }) {
    SCOPED_TRACE(c.body);
    const auto decoded = parse_app_bind_body(c.body);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->app, c.app);
    EXPECT_EQ(decoded->bots, c.bots);
  }

  const auto array = parse_app_body(R"(["demo","stop"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->app, "demo");
  EXPECT_EQ(array->action, "stop");

  // Array form with every BotsBody slot filled: the null action counts as not given, and intents
  // takes the int32 minimum.
  const auto bots = parse_bots_body(R"(["1",null,"s",true,-2147483648])");
  ASSERT_TRUE(bots) << bots.error();
  EXPECT_EQ(bots->bot_id, "1");
  EXPECT_FALSE(bots->action);
  EXPECT_EQ(bots->app_secret, "s");
  EXPECT_EQ(bots->sandbox, true);
  EXPECT_EQ(bots->intents, -2147483648);

  // The unknown member x is read past whatever it holds, and a null optional sandbox counts as not
  // given.
  const auto optional_null = parse_bots_body(R"({"bot_id":"1","sandbox":null,"x":{"y":[1]}})");
  ASSERT_TRUE(optional_null) << optional_null.error();
  EXPECT_FALSE(optional_null->sandbox);

  // data is kept whole, with its nesting and nulls.
  const auto ui = parse_app_ui_call_body(R"({"app":"a","action":"b","data":{"k":[1,{"z":null}]}})");
  ASSERT_TRUE(ui) << ui.error();
  EXPECT_EQ(ui->data, nlohmann::json::parse(R"({"k":[1,{"z":null}]})"));
  const auto no_data = parse_app_ui_call_body(R"(["a","b"])");
  ASSERT_TRUE(no_data) << no_data.error();
  EXPECT_TRUE(no_data->data.is_null());

  // The alias app, the name itself, and the array form with a null remove_dev all decode to the
  // same name.
  for (const auto* body : {R"({"app":"demo"})", R"({"name":"demo"})", R"(["demo",null])"}) {
    const auto pack = parse_dev_pack_body(body);
    ASSERT_TRUE(pack) << body << ": " << pack.error();
    EXPECT_EQ(pack->name, "demo");
  }
}

TEST(RequestRecords, FaultsAreNamedWithWhereTheReaderStopped) {
  struct Case {
    std::string body;
    std::string error;  // the exact text
  };
  const std::vector<Case> cases = {
      {"{}", "missing member `app` at line 1, column 2"},
      {"{\n  \"app\": \"a\"\n}", "missing member `action` at line 3, column 1"},
      {R"({"app":"a","action":7})",
       "member `action`: expected text, found integer at line 1, "
       "column 22"},
      {R"({"app":"a","action":null})",
       "member `action`: expected text, found null at line 1, "
       "column 24"},
      {R"({"app":"a","action":"x","action":"y"})",
       "member `action` given twice at line 1, column 36"},
      {R"(["a"])", "AppBody takes 2 members in array form, the array holds 1 at line 1, column 5"},
      {R"(["a","b","c"])",
       "AppBody takes 2 members in array form, the array holds 3 at line 1, column 13"},
      {R"(["a",null])", "member `action`: expected text, found null at line 1, column 9"},
      {R"("app")", "expected AppBody (an object or an array), found text at line 1, column 5"},
      {"null", "expected AppBody (an object or an array), found null at line 1, column 4"},
      {"{} {}",
       "syntax error while parsing value - unexpected '{'; expected end of input at "
       "line 1, column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto decoded = parse_app_body(c.body);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }

  // 2147483648 is one past the int32 maximum, so the value is named in the message; 1.5 below is
  // not an integer and is named only by its kind.
  EXPECT_EQ(parse_bots_body(R"({"bot_id":"1","intents":2147483648})").error(),
            "member `intents`: expected 32-bit integer, found integer 2147483648 out of range at "
            "line 1, column 35");
  EXPECT_EQ(parse_bots_body(R"({"bot_id":"1","intents":1.5})").error(),
            "member `intents`: expected 32-bit integer, found number at line 1, column 28");
  // One non-text element refuses the whole list.
  EXPECT_EQ(parse_app_bind_body(R"({"app":"a","bots":["1",2]})").error(),
            "member `bots`: expected list of texts, found integer in the list at line 1, "
            "column 25");
  // name and its alias app share one slot, so giving both is a duplicate.
  EXPECT_EQ(parse_store_name_body(R"({"name":"a","app":"b"})").error(),
            "member `name` (also as `app`) given twice at line 1, column 21");
  EXPECT_EQ(parse_dev_mode_body("{}").error(), "missing member `enabled` at line 1, column 2");
}

TEST(RequestBodyReader, RefusesDeepNestingAndOversizedBodiesBeforeBuildingThem) {
  // 128 levels are read; the 129th is refused where it opens.
  const auto deepest = read_json_body(nested(kMaxBodyDepth));
  EXPECT_TRUE(deepest) << deepest.error();
  // The 129th "[" sits at column 129, and the refusal is reported there.
  const auto too_deep = read_json_body(nested(kMaxBodyDepth + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "nesting deeper than 128 levels at line 1, column 129");
  // Far deeper than any stack would take if the reader recursed.
  const auto abyss =
      parse_app_ui_call_body(R"({"app":"a","action":"b","data":)" + nested(1'000'000) + "}");
  ASSERT_FALSE(abyss);
  // The prefix before data is 30 characters, so the 129th "[" of data is at column 30 + 129 = 159.
  // The error comes there, long before the millionth level.
  EXPECT_EQ(abyss.error(), "nesting deeper than 128 levels at line 1, column 159");

  // 8 MiB are read; one byte more is refused unread.
  std::string body = R"({"app":"a","action":"b","pad":")";
  // The two bytes held back are for the closing quote and brace, which leaves body exactly
  // kMaxBodyBytes long.
  body += std::string(kMaxBodyBytes - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), kMaxBodyBytes);
  EXPECT_TRUE(parse_app_body(body));
  // A leading space is valid JSON whitespace, so the only fault is the size: 8388608 + 1 = 8388609
  // bytes.
  body.insert(body.begin() + 1, ' ');
  EXPECT_EQ(parse_app_body(body).error(),
            "request body of 8388609 bytes is larger than the 8 MiB limit");
}

// A body at its cap is read in memory a small multiple of it whatever its shape: what a route
// does not take is read past, not built (8 MiB of empty texts once took 382 MB).
TEST(RequestBodyReader, ABodyAtItsCapTakesMemoryASmallMultipleOfIt) {
  // `open` + `unit` repeated up to the cap + `close`.
  auto filled = [](const std::string& open, const std::string& unit, const std::string& close) {
    // Adds unit while the result still fits under the cap, then drops any trailing comma so that
    // the JSON stays valid.
    std::string body = open;
    while (body.size() + unit.size() + close.size() <= kMaxBodyBytes) body += unit;
    if (body.ends_with(',')) body.pop_back();
    return body + close;
  };
  struct Case {
    const char* label;
    std::string body;
    std::function<bool(std::string_view)> read;  // true when read as expected
  };
  // Each shape fills the cap with many small values, and its read function checks the decoded
  // result as well as the memory used.
  const std::vector<Case> cases = {
      {"an array of empty texts", filled("[", R"("",)", "]"),
       [](std::string_view body) {
         const auto app = parse_app_body(body);
         // The array holds far more than two elements, so the expected result is the length error,
         // which needs the whole array counted first.
         return !app && app.error().starts_with("AppBody takes 2 members in array form");
       }},
      {"an unknown member of empty texts",
       filled(R"({"app":"a","action":"b","x":[)", R"("",)", "]}"),
       [](std::string_view body) { return parse_app_body(body).has_value(); }},
      {"an unknown member of empty objects",
       filled(R"({"app":"a","action":"b","x":[)", "{},", "]}"),
       [](std::string_view body) { return parse_app_body(body).has_value(); }},
      {"many unknown members", filled(R"({"app":"a","action":"b")", R"(,"":0)", "}"),
       [](std::string_view body) { return parse_app_body(body).has_value(); }},
      {"an event to inject in an array", filled("[", "[],", "]"),
       [](std::string_view body) {
         const auto request = parse_inject_request(body);
         return request && request->bot_id.empty() && request->data == nlohmann::json::object();
       }},
      {"an event to inject with an unknown member",
       filled(R"({"bot_id":"1","event_type":"E","x":[)", "0,", "]}"),
       [](std::string_view body) {
         const auto request = parse_inject_request(body);
         return request && request->bot_id == "1" && request->event_type == "E";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Together the two bounds keep each body within 16 bytes of the cap, so every case measures a
    // full-size body.
    ASSERT_LE(c.body.size(), kMaxBodyBytes);
    ASSERT_GT(c.body.size(), kMaxBodyBytes - 16);
    // The allowance is four times the cap; a read that fails or gives the wrong result also fails
    // the case.
    EXPECT_TRUE(velkor::test::runs_within(4 * kMaxBodyBytes, [&] { return c.read(c.body); }))
        << "reading " << c.body.size() << " bytes needed more than 4 times that, or failed";
  }
}

}  // namespace
}  // namespace velkor::admin
