/*
 * Checks both line layouts against exact expected strings. The text cases cover escaping of line
 * breaks, controls, bidirectional characters and invalid bytes. Coloured text must equal the plain
 * line once its escapes are stripped. JSON must keep value types and replace bad UTF-8. Further
 * cases cover time stamps across second, day and epoch boundaries, and choosing the layout from
 * configuration text. Every record shares one fixed time, so each expected line starts with the
 * same stamp.
 */
#include "core/log_format.h"

#include <gtest/gtest.h>

#include <regex>

namespace velkor::log {
namespace {

using namespace std::chrono;

// 42 microseconds past the second, so the stamp's fraction reads .000042 and shows that leading
// zeros are kept.
system_clock::time_point fixed_time() {
  return sys_days{2024y / March / 9} + 7h + 5min + 3s + 42us;
}

Record record(Level level, std::string target, std::string message, std::vector<Field> fields) {
  return Record{.level = level,
                .target = std::move(target),
                .message = std::move(message),
                .fields = std::move(fields),
                .time = fixed_time()};
}

TEST(LogFormatTest, TextLines) {
  struct Case {
    Record record;
    std::string_view expected;
  };
  // One case each for info, error, warn and debug, all padded to five columns: INFO and WARN with
  // one leading space, DEBUG and ERROR with none. The empty message still leaves the colon and the
  // space after it.
  const Case cases[] = {
      {record(Level::kInfo, "velkor_host::host", "应用已加载", {{"app", "echo"}, {"count", 3}}),
       "2024-03-09T07:05:03.000042Z  INFO velkor_host::host: 应用已加载 app=echo count=3"},
      {record(Level::kError, "velkor_gateway::session", "重连",
              {{"resumable", false},
               {"wait_ms", -5},
               {"ratio", 1.5},
               {"err", Value::debug("Io(\"reset\")")}}),
       "2024-03-09T07:05:03.000042Z ERROR velkor_gateway::session: 重连 resumable=false "
       "wait_ms=-5 ratio=1.5 err=Io(\"reset\")"},
      {record(Level::kWarn, "velkor_pipeline", "", {}),
       "2024-03-09T07:05:03.000042Z  WARN velkor_pipeline: "},
      // A line break cannot start a forged record on the next line.
      {record(Level::kDebug, "app", "a\nb\r\nc", {{"note", "x\ny"}}),
       "2024-03-09T07:05:03.000042Z DEBUG app: a\\nb\\r\\nc note=x\\ny"},
      // Text from outside cannot make the line read differently in a terminal: bidirectional
      // overrides, escape sequences, other controls and bytes outside UTF-8 come out escaped.
      {record(Level::kInfo, "velkor_pipeline", "EVENT {\"summary\":\"\u202Eexe.txt\u202C\"}",
              {{"sender", "a\tb\x1b[2Jc\xc2\x9b"}, {"name", "\u2067x\u2069\xff"}}),
       "2024-03-09T07:05:03.000042Z  INFO velkor_pipeline: EVENT "
       "{\"summary\":\"\\u{202e}exe.txt\\u{202c}\"} sender=a\\tb\\u{1b}[2Jc\\u{9b} "
       "name=\\u{2067}x\\u{2069}\\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_text_line(c.record, false), c.expected);
}

TEST(LogFormatTest, ColouredTextIsThePlainTextWithEscapes) {
  const auto r = record(Level::kTrace, "velkor_store", "打开", {{"db", "/x/velkor.db"}});
  const auto coloured = format_text_line(r, true);
  // Ensures colour was actually applied, so the comparison below cannot pass just because both
  // strings are plain.
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  // Removing every colour sequence must leave exactly the plain line, so colour never adds or
  // moves visible characters.
  EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""),
            format_text_line(r, false));
}

// The unsigned 64-bit maximum must appear digit for digit, and a debug value must appear as a
// string.
TEST(LogFormatTest, JsonLines) {
  EXPECT_EQ(format_json_line(record(Level::kInfo, "velkor_host::host", "应用已加载",
                                    {{"app", "echo"},
                                     {"count", -3},
                                     {"big", std::uint64_t{18446744073709551615u}},
                                     {"ok", true},
                                     {"err", Value::debug("E(1)")}})),
            R"j({"timestamp":"2024-03-09T07:05:03.000042Z","level":"INFO","fields":{"message":)j"
            R"j("应用已加载","app":"echo","count":-3,"big":18446744073709551615,"ok":true,)j"
            R"j("err":"E(1)"},"target":"velkor_host::host"})j");
  // Escaped and sanitised rather than broken.
  EXPECT_EQ(format_json_line(record(Level::kWarn, "t", "a\"b\n\xff", {})),
            R"j({"timestamp":"2024-03-09T07:05:03.000042Z","level":"WARN","fields":{"message":)j"
            "\"a\\\"b\\n\xEF\xBF\xBD\"},\"target\":\"t\"}");
}

TEST(LogFormatTest, Timestamps) {
  EXPECT_EQ(format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
  // Below a microsecond is cut, not rounded.
  EXPECT_EQ(
      format_timestamp(sys_days{2024y / February / 29} + 23h + 59min + 59s + 999999us + 999ns),
      "2024-02-29T23:59:59.999999Z");
  // One call after another, as lines come: within a second, across a second, a day and back.
  const auto base = sys_days{2024y / February / 29} + 23h + 59min + 59s;
  // Formatted in order on one thread, so each call sees the text cached by the call before. The
  // times move forward within a second, into the next second and day, then back to an earlier
  // second and to before the epoch. Every change of second must rebuild the cached text.
  const struct {
    system_clock::time_point time;
    const char* text;
  } in_turn[] = {
      {base + 1us, "2024-02-29T23:59:59.000001Z"},
      {base + 500ms, "2024-02-29T23:59:59.500000Z"},
      {base + 1s, "2024-03-01T00:00:00.000000Z"},
      {base + 1s + 123456us, "2024-03-01T00:00:00.123456Z"},
      {base + 999999us, "2024-02-29T23:59:59.999999Z"},
      {system_clock::time_point{} - 1us, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : in_turn) EXPECT_EQ(format_timestamp(c.time), c.text);
}

TEST(LogFormatTest, FormatSelection) {
  const std::pair<std::string_view, LineFormat> cases[] = {
      {"json", LineFormat::kJson},  {"JSON", LineFormat::kJson}, {"jSoN", LineFormat::kJson},
      {"jsonl", LineFormat::kText}, {"text", LineFormat::kText}, {"", LineFormat::kText},
  };
  // Only those four letters, in any case, select JSON. A longer word or empty text falls back to
  // text.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(line_format_from_config(text), expected) << text;
  }
}

}  // namespace
}  // namespace velkor::log
