// The two line layouts of log records (without the line end).
//
// Text:  <time> <LEVEL> <target>: <message> name=value ...
//   time  UTC, RFC 3339 with microseconds and "Z" (2024-03-09T07:05:03.000042Z)
//   LEVEL right-aligned in 5 columns, so the level is the 2nd and "<target>:" the 3rd
//         white-space separated item of every line
//   Values are written as Value::to_string() gives them. The target, the message and the
//   values are escaped by core::append_control_escaped: a line break becomes the two characters
//   \n (\r likewise), so one record is one line, and control and bidirectional formatting
//   characters cannot make the line read differently in a terminal.
//   With `colour`, ANSI escapes set off the time, level, target and field names.
//
// JSON: {"timestamp":<time>,"level":<LEVEL>,"fields":{"message":..., <fields in order>},
//        "target":<target>}
//   Numbers and booleans are JSON numbers and booleans; other values are strings. Bytes that
//   are not UTF-8 are replaced with U+FFFD.
#pragma once

#include <chrono>
#include <string>

#include "core/log.h"

namespace velkor::log {

enum class LineFormat { kText, kJson };

// "json" in any ASCII case selects Json; any other text selects Text.
LineFormat line_format_from_config(std::string_view format);

std::string format_timestamp(std::chrono::system_clock::time_point time);

std::string format_text_line(const Record& record, bool colour);
// Appends the text line of `record` to `out`.
void append_text_line(std::string& out, const Record& record, bool colour);
std::string format_json_line(const Record& record);

inline std::string format_line(const Record& record, LineFormat format, bool colour) {
  return format == LineFormat::kJson ? format_json_line(record) : format_text_line(record, colour);
}

}  // namespace velkor::log
