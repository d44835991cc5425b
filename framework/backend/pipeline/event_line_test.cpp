/*
 * Checks event_line against the JSON library's own compact serialisation. The tests cover key
 * order, escaping of every text member, raw data of every JSON kind, and characters that alter
 * terminal display surviving log::format_text_line. They also cover the sender and summary rules
 * and the 4096-byte raw cut on a UTF-8 boundary. Most tests parse the line back after its six-byte
 * "EVENT " prefix and compare members, so they depend on the line being valid JSON.
 */
#include "pipeline/event_line.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/log_format.h"

namespace velkor::pipeline {
namespace {

// The JSON library's own compact text of `value`.
std::string library_text(const Json& value) {
  // Indent -1 gives compact text, and ensure_ascii false keeps non-ASCII as raw UTF-8. The replace
  // handler writes invalid UTF-8 as U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The same with DEL as the escape a log line carries instead (the other characters the line
// escapes are not in these tests' data).
std::string library_text_in_line(const Json& value) {
  std::string text = library_text(value);
  // After a replacement, position `at` holds the backslash of the escape rather than DEL, so the
  // next search moves past it.
  for (auto at = text.find('\x7f'); at != std::string::npos; at = text.find('\x7f', at)) {
    text.replace(at, 1, "\\u007f");
  }
  return text;
}

std::string line_for(std::string_view t, const Json& d) {
  // The facts are fixed so that only the platform type and the data vary between cases.
  return event_line({.bot_id = "B", .t = t, .id = "E1", .scene = "group", .target = "G1"}, d);
}

TEST(EventLine, WritesTheObjectWithMembersInKeyOrder) {
  // The sender is empty because the data has neither an author nor any openid key.
  const auto d = Json::parse(R"({"content":"hi","group_openid":"G1","id":"M1"})");
  EXPECT_EQ(line_for("GROUP_AT_MESSAGE_CREATE", d),
            R"(EVENT {"bot":"B","id":"E1","raw":{"content":"hi","group_openid":"G1","id":"M1"},)"
            R"("scene":"group","sender":"","sender_name":"","summary":"hi",)"
            R"("t":"GROUP_AT_MESSAGE_CREATE","target":"G1"})");
}

TEST(EventLine, EscapesTextsAndKeepsNonAscii) {
  // Raw comes back with its keys sorted (a, content, z). The summary drops the trailing newline
  // through the Unicode-space trim.
  const auto d = Json::parse(R"({"content":"\"引号\"\n","z":1,"a":[true,null]})");
  EXPECT_EQ(
      event_line({.bot_id = "B\"", .t = "T", .id = "", .scene = "", .target = "群"}, d),
      R"(EVENT {"bot":"B\"","id":"","raw":{"a":[true,null],"content":"\"引号\"\n","z":1},)"
      R"("scene":"","sender":"","sender_name":"","summary":"\"引号\"","t":"T","target":"群"})");
}

// Every text member is written exactly as the JSON library writes the string, DEL written as
// an escape: control characters, quotes, backslashes and bytes that are not UTF-8 included.
TEST(EventLine, TextsAreWrittenAsTheJsonLibraryWritesThem) {
  // The control-character case is built with an explicit length so its leading NUL is kept. The
  // "bad" case holds bytes that are not valid UTF-8.
  const std::string texts[] = {
      "plain",        "q\"b\\s/", std::string("\x00\x01\x1f\x7f", 4), "\b\f\n\r\t", "群\u2028é",
      "bad\xff\xc3(", ""};
  for (const auto& text : texts) {
    const auto line =
        event_line({.bot_id = text, .t = "T", .id = text, .scene = "s", .target = text},
                   Json{{"content", text}});
    // The expected text is the library's escaping of the same string, so invalid bytes must come
    // out as the same replacement character.
    const auto want = library_text_in_line(Json(text));
    // Only the bot, id and target members are compared. Their positions at the start and end of
    // the line pin them without parsing.
    EXPECT_TRUE(line.starts_with("EVENT {\"bot\":" + want + ",\"id\":" + want + ",")) << line;
    EXPECT_TRUE(line.ends_with(",\"target\":" + want + "}")) << line;
  }
}

// "raw" is the data exactly as the JSON library writes it (DEL as an escape), whatever the data
// holds.
TEST(EventLine, RawIsTheDataAsTheJsonLibraryWritesIt) {
  // The parsed data covers the integer extremes, negative zero, large exponents, an empty key, a
  // non-ASCII key and a combining sequence.
  Json all_kinds = Json::parse(R"({"z":{"y":[1,[],{}],"x":{}},"a":[true,false,null,"s"],
      "int":-9223372036854775808,"uint":18446744073709551615,"zero":0,"neg":-42,
      "f":[1.5,-0.0,1e300,0.1,-2.5e-8,100.0],"群":"键","":"empty key","e\u0301":"\u2028"})");
  // These members are added after parsing because the parser would reject a raw NUL, invalid UTF-8
  // or non-finite numbers.
  all_kinds["ctrl\x01"] = std::string("\x00\x1f\x7f\"\\/\b\f\n\r\t", 11);
  all_kinds["bad\xff"] = "x\xc3(\xed\xa0\x80y";
  all_kinds["nan"] = std::numeric_limits<double>::quiet_NaN();
  all_kinds["inf"] = -std::numeric_limits<double>::infinity();
  // Arrays, null and scalars are included too: raw is written for any JSON value, not only
  // objects.
  const Json cases[] = {
      all_kinds,     Json::object(),
      Json::array(), Json(nullptr),
      Json("top"),   Json(7),
      Json(2.0),     Json::parse(R"([[[[{"deep":[{"deeper":[-1]}]}]]]])"),
  };
  for (const auto& d : cases) {
    const auto line = line_for("X", d);
    // Raw must appear exactly between its neighbouring keys; a partial or re-escaped copy would
    // not match.
    EXPECT_NE(line.find(",\"raw\":" + library_text_in_line(d) + ",\"scene\":"), std::string::npos)
        << "line: " << line << "\nwanted raw: " << library_text_in_line(d);
  }
}

// Characters that make a line read differently in a terminal or an editor, in every text of
// an event: the line written to the file and to the terminal keeps its object JSON, and the
// object reads back to the event's own texts.
TEST(EventLine, HostileCharactersStayJsonEscapesInTheWrittenLine) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"NUL", std::string("\0", 1)},
      {"ESC", "\x1b[31m"},
      {"DEL", "\x7f"},
      {"U+0080", "\u0080"},
      {"NEL U+0085", "\u0085"},
      {"CSI U+009B", "\u009b"},
      {"U+009F", "\u009f"},
      {"ALM U+061C", "\u061c"},
      {"LRM U+200E", "\u200e"},
      {"RLM U+200F", "\u200f"},
      {"LRE U+202A", "\u202a"},
      {"RLE U+202B", "\u202b"},
      {"PDF U+202C", "\u202c"},
      {"LRO U+202D", "\u202d"},
      {"RLO U+202E", "\u202e"},
      {"LRI U+2066", "\u2066"},
      {"RLI U+2067", "\u2067"},
      {"FSI U+2068", "\u2068"},
      {"PDI U+2069", "\u2069"},
      {"all of them with Chinese around", "群\u202e\u0085\u2066名\x7f\u061c字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each hostile character sits between ordinary text, so it is tested in the middle of a string
    // rather than alone.
    const std::string text = "hello" + c.text + "txt.exe";
    // member_openid under author makes the sender the text, and username makes the sender name the
    // text, so every text member carries it.
    Json d{{"content", text}, {"author", {{"member_openid", text}, {"username", text}}}};
    d[text] = text;  // a key as well
    const auto line = event_line({.bot_id = text,
                                  .t = "GROUP_AT_MESSAGE_CREATE",
                                  .id = text,
                                  .scene = "group",
                                  .target = text},
                                 d);
    // The line is formatted both without and with colour, since the coloured terminal form is
    // built differently.
    for (const bool colour : {false, true}) {
      const auto written = log::format_text_line(log::Record{.level = log::Level::kInfo,
                                                             .target = "velkor_pipeline",
                                                             .message = line,
                                                             .fields = {},
                                                             .time = {}},
                                                 colour);
      const auto at = written.find("EVENT ");
      ASSERT_NE(at, std::string::npos) << written;
      // 6 is the length of "EVENT ".
      const auto payload = written.substr(at + 6);
      EXPECT_EQ(payload, line.substr(6)) << "the line's own escaping changed the object";
      const auto object = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
      ASSERT_TRUE(object.is_object()) << "not JSON: " << payload;
      EXPECT_EQ(object["bot"], text) << payload;
      EXPECT_EQ(object["id"], text) << payload;
      EXPECT_EQ(object["target"], text) << payload;
      EXPECT_EQ(object["sender"], text) << payload;
      EXPECT_EQ(object["sender_name"], text) << payload;
      EXPECT_EQ(object["summary"], text) << payload;
      // Raw parses back equal to the data, the hostile key included.
      EXPECT_EQ(object["raw"], d) << payload;
    }
  }
}

TEST(EventLine, SenderAndSenderName) {
  // Case by case: the author's union_openid beats its id by key order, and member_openid beats
  // user_openid. An author with no id falls to the top level, where operator_openid comes before
  // member_openid. An empty author id falls through. An author given as a string counts as absent.
  const struct {
    const char* data;
    const char* sender;
    const char* sender_name;
  } cases[] = {
      {R"({"author":{"id":"A","union_openid":"UN","username":"Ann"}})", "UN", "Ann"},
      {R"({"author":{"member_openid":"M","user_openid":"U"}})", "M", ""},
      {R"({"author":{"username":5},"operator_openid":"O","member_openid":"M"})", "O", ""},
      {R"({"author":{"id":""},"union_openid":"UN"})", "UN", ""},
      {R"({"user_openid":"U","author":"x"})", "U", ""},
      {R"({"author":{"username":""}})", "", ""},
  };
  for (const auto& c : cases) {
    const auto line = Json::parse(line_for("X", Json::parse(c.data)).substr(6));
    EXPECT_EQ(line["sender"], c.sender) << c.data;
    EXPECT_EQ(line["sender_name"], c.sender_name) << c.data;
  }
}

TEST(EventLine, SummaryRules) {
  // 200 three-byte characters make 600 bytes.
  const std::string chinese_200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "字";
    return s;
  }();
  // 120 characters are 360 bytes, so the summary is cut by characters, not bytes.
  const std::string chinese_120 = chinese_200.substr(0, 120 * 3);
  // The first case trims ASCII spaces and tabs along with the ideographic space U+3000. Blank
  // content gives way to the attachment count. Non-string content and an empty array give an empty
  // summary. A string interaction type reads as 0, and a non-string audit id gives an empty value.
  const struct {
    const char* t;
    Json data;
    std::string summary;
  } cases[] = {
      {"GROUP_AT_MESSAGE_CREATE", Json{{"content", " \u3000 hi  \t"}}, "hi"},
      {"GROUP_AT_MESSAGE_CREATE", Json{{"content", chinese_200}}, chinese_120},
      {"C2C_MESSAGE_CREATE",
       Json{{"content", "  "}, {"attachments", Json::array({Json::object(), Json::object()})}},
       "[附件 ×2]"},
      {"C2C_MESSAGE_CREATE", Json{{"content", 5}, {"attachments", Json::array()}}, ""},
      {"INTERACTION_CREATE", Json{{"type", 11}}, "互动回调 type=11"},
      {"INTERACTION_CREATE", Json{{"type", "11"}}, "互动回调 type=0"},
      {"MESSAGE_AUDIT_PASS", Json{{"audit_id", "A1"}}, "audit_id=A1"},
      {"MESSAGE_AUDIT_REJECT", Json{{"audit_id", 7}}, "audit_id="},
      {"FRIEND_ADD", Json::object(), ""},
  };
  for (const auto& c : cases) {
    const auto line = Json::parse(line_for(c.t, c.data).substr(6));
    EXPECT_EQ(line["summary"], c.summary) << c.t << " " << c.data.dump();
  }
}

// Data {"p":"xx…x<tail>"} whose compact text is exactly `bytes` long.
Json data_of_size(std::size_t bytes, const std::string& tail = "") {
  // The frame `{"p":""}` is 8 bytes, so bytes = 4096 gives 4088 x's.
  const std::string frame = R"({"p":""})";
  return Json{{"p", std::string(bytes - frame.size() - tail.size(), 'x') + tail}};
}

Json raw_of(const Json& d) { return Json::parse(line_for("X", d).substr(6))["raw"]; }

TEST(EventLine, RawPayloadLimit) {
  const auto at_limit = data_of_size(4096);
  ASSERT_EQ(library_text(at_limit).size(), 4096u);
  EXPECT_EQ(raw_of(at_limit), at_limit);

  const auto over = data_of_size(4097);
  // Over the limit, raw becomes a string: the first 4096 bytes of the text, then the marker with
  // the full size 4097.
  EXPECT_EQ(raw_of(over), library_text(over).substr(0, 4096) + "…（载荷截断，原 4097 字节）");
}

TEST(EventLine, CutNeverSplitsAMultiByteCharacter) {
  // "字" (3 bytes) right before the closing `"}`: it ends at byte 4096 in the first text and
  // straddles byte 4096 in the second, where the cut moves back to its first byte.
  const auto ends_at_limit = data_of_size(4098, "字");
  // With 4098 bytes there are 4087 x's after the 6-byte `{"p":"` prefix. The character therefore
  // occupies bytes 4093 to 4095, and the cut at 4096 keeps it whole.
  const auto text1 = library_text(ends_at_limit);
  ASSERT_EQ(text1.substr(4093, 3), "字");
  EXPECT_EQ(raw_of(ends_at_limit), text1.substr(0, 4096) + "…（载荷截断，原 4098 字节）");

  // With 4099 bytes there is one more x, so the character spans bytes 4094 to 4096. The cut falls
  // back to 4094 and drops the character entirely.
  const auto straddles = data_of_size(4099, "字");
  const auto text2 = library_text(straddles);
  ASSERT_EQ(text2.substr(4094, 3), "字");
  EXPECT_EQ(raw_of(straddles), text2.substr(0, 4094) + "…（载荷截断，原 4099 字节）");
}

}  // namespace
}  // namespace velkor::pipeline
