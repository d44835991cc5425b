#include "core/json/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velkor::core {
namespace {

using nlohmann::json;

std::string library_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Texts that are not UTF-8 the way the library reads it: bad bytes, cut sequences, overlong
// forms, surrogates and code points past U+10FFFF.
const std::string kNotUtf8[] = {
    "a\xff\xfe b\xc3",  "cut\xe4\xb8",          "\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80",
    "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80",
};

TEST(JsonWrite, WritesEveryKindOfValueAsTheLibraryDoes) {
  std::vector<json> values = {
      json::parse(R"({"z":{"b":[1,-2,3.5,1e300,null,true,false],"a":{}},"a":[[],{"k":"v"}]})"),
      json{{"quote\"", "back\\slash"}, {"ctl", "\x01\n\t\r\b\f\x1f\x7f"}, {"中文", "文字 ✓ 😀"}},
      json{{"", ""}, {"e\u0301", "\u2028\u2029"}, {"nul", std::string("a\0b", 3)}},
      json("plain"),
      json(std::numeric_limits<std::int64_t>::min()),
      json(std::numeric_limits<std::int64_t>::max()),
      json(std::numeric_limits<std::uint64_t>::max()),
      json(0),
      json(-42),
      json(0.1),
      json(-0.0),
      json(100.0),
      json(-2.5e-8),
      json(std::nan("")),
      json(-std::numeric_limits<double>::infinity()),
      json::array(),
      json::object(),
      json(nullptr),
      json(true),
      json::parse(R"([[[[{"deep":[{"deeper":[-1]}]}]]]])"),
  };
  for (const auto& text : kNotUtf8) {
    values.push_back(json(text));
    values.push_back(json{{text, text}, {"k", {text, 1}}});
  }
  // Long texts, with the special byte at every place of an eight-byte word.
  for (const std::string special : {"\"", "\\", "\x01", "\x1f", "\x7f", " ", "é", "\xff"}) {
    for (std::size_t at = 0; at < 24; ++at) {
      std::string text(24, 'a');
      text.replace(at, 1, special);
      values.push_back(json(text));
      values.push_back(json{{text, text + "中文" + text}});
    }
  }
  for (const auto& value : values) {
    const auto seen = json_text(value);
    EXPECT_EQ(seen, library_text(value))
        << "value (ASCII): " << value.dump(-1, ' ', true, json::error_handler_t::replace);
    std::string appended = "prefix ";
    append_json(appended, value);
    EXPECT_EQ(appended, "prefix " + seen);
  }
}

TEST(JsonWrite, StringsAreAppendedAsTheLibraryWritesThem) {
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "q\"b\\s/",
                                    std::string("\x00\x01\x1f\x7f", 4),
                                    "\b\f\n\r\t",
                                    "群\u2028é",
                                    "a much longer text of plain words"};
  texts.insert(texts.end(), std::begin(kNotUtf8), std::end(kNotUtf8));
  for (const auto& text : texts) {
    std::string out = "x";
    append_json_string(out, text);
    EXPECT_EQ(out, "x" + library_text(json(text)))
        << "text (ASCII): " << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

}  // namespace
}  // namespace velkor::core
