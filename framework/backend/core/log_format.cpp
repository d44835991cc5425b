/*
 * Turns log records into one-line text or JSON, and picks the layout from configuration text. Both
 * layouts get their time stamp from append_timestamp. Within a second, it rebuilds only the
 * microsecond fraction from one call to the next on a thread. The text layout appends straight
 * into the caller's string, and adds colour escapes only when asked. The JSON layout builds an
 * ordered object, so keys come out in the order they were inserted.
 */
#include "core/log_format.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>

#include "core/utf8.h"

namespace velkor::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Each level has its own colour escape. A value outside the listed levels gets an empty string, so
// its line is still written, just without colour.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::kTrace:
      return "\x1b[35m";
    case Level::kDebug:
      return "\x1b[34m";
    case Level::kInfo:
      return "\x1b[32m";
    case Level::kWarn:
      return "\x1b[33m";
    case Level::kError:
      return "\x1b[31m";
  }
  return "";
}

// Appends the time stamp of `time`. The text up to the seconds is kept per thread for the
// second it was made for: lines come many per second, and only the fraction changes.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  struct Cached {
    sys_seconds second = sys_seconds::min();
    std::string text;  // "YYYY-MM-DDTHH:MM:SS"
  };
  // Kept per thread, so no lock is needed. The text is rebuilt whenever the second differs from
  // the cached one, whether later or earlier. The starting value never matches, so the first call
  // always builds it.
  thread_local Cached cached;
  const auto us = floor<microseconds>(time);
  // Flooring keeps times before the epoch right: one microsecond before it floors to
  // 1969-12-31T23:59:59, with a fraction of 999999.
  const auto second = floor<seconds>(us);
  if (second != cached.second) {
    const auto day = floor<days>(second);
    const year_month_day ymd{day};
    const hh_mm_ss hms{second - day};
    cached.text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                              hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    cached.second = second;
  }
  out += cached.text;
  auto fraction = static_cast<unsigned>((us - second).count());
  char digits[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
  // Fills the six digit slots from the right. With 42 µs, slot 6 gets 2 and slot 5 gets 4, leaving
  // .000042Z. Both times were floored, so the fraction always fits six digits.
  for (int i = 6; i >= 1; --i, fraction /= 10) digits[i] = static_cast<char>('0' + fraction % 10);
  out.append(digits, sizeof digits);
}

void append_styled(std::string& out, std::string_view style, std::string_view text, bool colour) {
  if (colour) out += style;
  out += text;
  if (colour) out += kReset;
}

// Text and debug values become JSON strings. Integers, floats and booleans keep their JSON types,
// so an unsigned 64-bit maximum stays exact. A kind outside the switch becomes null.
nlohmann::ordered_json json_value(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kText:
    case Value::Kind::kDebug:
      return value.text();
    case Value::Kind::kInt:
      return value.as_int();
    case Value::Kind::kUInt:
      return value.as_uint();
    case Value::Kind::kFloat:
      return value.as_float();
    case Value::Kind::kBool:
      return value.as_bool();
  }
  return nullptr;
}

}  // namespace

LineFormat line_format_from_config(std::string_view format) {
  // Any length other than four, including empty text and "jsonl", selects text before any
  // character is compared.
  if (format.size() != 4) return LineFormat::kText;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = format[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != "json"[i]) return LineFormat::kText;
  }
  return LineFormat::kJson;
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  std::string out;
  append_timestamp(out, time);
  return out;
}

void append_text_line(std::string& out, const Record& record, bool colour) {
  out.reserve(out.size() + 64 + record.target.size() + record.message.size());
  if (colour) out += kDim;
  append_timestamp(out, record.time);
  if (colour) out += kReset;
  out += ' ';
  // The level right-aligned in 5 columns, the padding inside its colour.
  const std::string_view level = level_name(record.level);
  if (colour) out += level_colour(record.level);
  // Pads by five minus the name's length: INFO gets one space, ERROR none. The min stops a longer
  // name from wrapping the unsigned count.
  out.append(5 - std::min<std::size_t>(5, level.size()), ' ');
  out += level;
  if (colour) out += kReset;
  out += ' ';
  if (colour) out += kDim;
  core::append_control_escaped(out, record.target);
  out += ':';
  if (colour) out += kReset;
  out += ' ';
  // Every record stays one line, and reads in a terminal as it was written: line breaks,
  // control and bidirectional formatting characters from outside text are escaped.
  core::append_control_escaped(out, record.message);
  for (const auto& field : record.fields) {
    out += ' ';
    append_styled(out, kItalic, field.name, colour);
    append_styled(out, kDim, "=", colour);
    const auto kind = field.value.kind();
    // Text and debug values are escaped from their stored text. Other kinds pass through to_string
    // first.
    if (kind == Value::Kind::kText || kind == Value::Kind::kDebug) {
      core::append_control_escaped(out, field.value.text());
    } else {
      core::append_control_escaped(out, field.value.to_string());
    }
  }
}

std::string format_text_line(const Record& record, bool colour) {
  std::string out;
  append_text_line(out, record, colour);
  return out;
}

std::string format_json_line(const Record& record) {
  // The message goes in first, so it is the first key. A field named "message", or a repeated
  // name, overwrites the value in place and keeps the earlier position.
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["message"] = record.message;
  for (const auto& field : record.fields) fields[field.name] = json_value(field.value);
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["timestamp"] = format_timestamp(record.time);
  line["level"] = level_name(record.level);
  line["fields"] = std::move(fields);
  line["target"] = record.target;
  // Compact output that keeps non-ASCII as UTF-8. The replace handler turns each invalid byte
  // sequence into U+FFFD rather than throwing.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velkor::log
