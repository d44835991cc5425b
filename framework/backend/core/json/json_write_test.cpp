#include "core/json/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace velkor::core {
namespace {

using nlohmann::json;

std::string library_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Texts that are not UTF-8 the way the library reads it: bad bytes, cut sequences, overlong
// forms, surrogates and code points past U+10FFFF.
const std::string kNotUtf8[] = {
    "a\xff\xfe b\xc3",
    "cut\xe4\xb8",
    "\xc0\x80",
    "\xe0\x80\x80",
    "\xed\xa0\x80",
    "\xf4\x90\x80\x80",
    "\xf8\x88\x80\x80\x80",
    // With a byte to escape before the bad one or after it, in a word's tail or in a word.
    "\x01\xff",
    "\"\xc3",
    "\xff\\",
    "long enough for a word\n\xe4\xb8",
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

// Random values, texts mixing plain letters with bytes to escape and bytes that are not UTF-8
// at any place: what no table foresees.
class RandomValues {
 public:
  explicit RandomValues(std::uint64_t seed) : rng_(seed) {}

  json value(int depth = 0) {
    switch (pick(depth > 4 ? 6 : 8)) {
      case 0:
        return json(text());
      case 1:
        return json(static_cast<std::int64_t>(rng_()));
      case 2:
        return json(static_cast<std::uint64_t>(rng_()));
      case 3:
        return json(std::ldexp(static_cast<double>(static_cast<std::int64_t>(rng_())),
                               static_cast<int>(pick(200)) - 100));
      case 4:
        return json(pick(2) == 0);
      case 5:
        return json(nullptr);
      case 6: {
        json array = json::array();
        for (auto n = pick(5); n > 0; --n) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        json object = json::object();
        for (auto n = pick(5); n > 0; --n) object[text()] = value(depth + 1);
        return object;
      }
    }
  }

 private:
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

  std::string text() {
    static constexpr char kOdd[] =
        "\"\\\x01\x1f\x7f \xc3\xa9\xe4\xb8\xad\xed\xa0\x80\xf0\x9f\x98\xff\xc0\xf4\x90"
        "\xc2\x85\xe2\x80\xae\xd8\x9c";
    std::string text;
    for (auto n = pick(40); n > 0; --n) {
      text += pick(3) == 0 ? kOdd[pick(sizeof kOdd - 1)] : static_cast<char>('a' + pick(26));
    }
    return text;
  }

  std::mt19937_64 rng_;
};

TEST(JsonWrite, RandomValuesAreWrittenAsTheLibraryWritesThem) {
  RandomValues random(20261217);
  for (int i = 0; i < 20000; ++i) {
    const auto value = random.value();
    const auto want = library_text(value);
    const auto seen = json_text(value);
    ASSERT_EQ(seen, want) << "value " << i << " (ASCII): "
                          << value.dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

// What a log line's escaping would change in `text`: nothing, for text fit for a line.
bool fit_for_line(std::string_view text) {
  std::string escaped;
  append_control_escaped(escaped, text);
  return escaped == text;
}

// The log form: the same value when read back, nothing left that a log line escapes, and the
// characters it escapes as the JSON escapes \u00XX / \u20XX.
TEST(JsonWrite, TheLogFormReadsBackToTheSameValueAndIsFitForALine) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain", R"("plain")"},
      {"del\x7f", R"("del\u007f")"},
      {"c1\u0080\u0085\u009f", R"("c1\u0080\u0085\u009f")"},
      {"bidi\u061c\u200e\u200f\u202a\u202e\u2066\u2069",
       R"("bidi\u061c\u200e\u200f\u202a\u202e\u2066\u2069")"},
      {"kept: \u00a0\u2028\u200d群é", "\"kept: \u00a0\u2028\u200d群é\""},
      {"\x1b[0m\t\"\\", R"("\u001b[0m\t\"\\")"},
      // Not UTF-8: the bad bytes become U+FFFD as in the library's form, the rest as above.
      {"\xff\u202e\xc3", "\"\ufffd\\u202e\ufffd\""},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_log_json_string(out, c.text);
    EXPECT_EQ(out, "x" + c.written)
        << "text (ASCII): " << json(c.text).dump(-1, ' ', true, json::error_handler_t::replace);
  }

  RandomValues random(20261218);
  std::vector<json> values;
  for (int i = 0; i < 5000; ++i) values.push_back(random.value());
  for (const auto& c : cases) values.push_back(json{{c.text, {c.text, 1, 2.5}}});
  for (const auto& value : values) {
    std::string seen;
    append_log_json(seen, value);
    const auto back = json::parse(seen, nullptr, /*allow_exceptions=*/false);
    ASSERT_EQ(back, json::parse(library_text(value))) << "written: " << seen;
    ASSERT_TRUE(fit_for_line(seen)) << "written: " << seen;
  }
}

}  // namespace
}  // namespace velkor::core
