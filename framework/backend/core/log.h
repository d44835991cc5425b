// Structured logging: records with a level, a target, a message and named fields.
//
// Any thread may log at any time. Until a logger is installed (init_logging, log_setup.h)
// records are dropped. Formatting happens on the calling thread; file writing happens on a
// writer thread behind a bounded queue.
//
//   log::info("velkor_store", "内嵌存储已打开", {{"db", path.string()}});
//   log::warn("velkor_gateway::session", fmt::format("重连: {}", why), {{"url", url}, {"wait_ms",
//   5}});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velkor::log {

// Ordered by severity: a filter at Info lets Info, Warn and Error through.
enum class Level : std::uint8_t { kTrace, kDebug, kInfo, kWarn, kError };

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level);

// The value of a named field. Text is written as it is; every other kind is written in its
// debug form (numbers in decimal, booleans as true/false, Debug as the text given).
class Value {
 public:
  enum class Kind : std::uint8_t { kText, kDebug, kInt, kUInt, kFloat, kBool };

  Value(std::string text) : kind_(Kind::kText), text_(std::move(text)) {}
  Value(std::string_view text) : kind_(Kind::kText), text_(text) {}
  Value(const char* text) : kind_(Kind::kText), text_(text) {}
  Value(bool b) : kind_(Kind::kBool), u_(b ? 1 : 0) {}
  Value(double d) : kind_(Kind::kFloat), f_(d) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = static_cast<std::int64_t>(n);
    } else {
      kind_ = Kind::kUInt;
      u_ = static_cast<std::uint64_t>(n);
    }
  }

  // A value already written in its debug form (an error, a structure...).
  static Value debug(std::string text) {
    Value v(std::move(text));
    v.kind_ = Kind::kDebug;
    return v;
  }

  Kind kind() const { return kind_; }
  // The value as it appears after "name=" in a text line.
  std::string to_string() const;
  // Only for Text and Debug.
  const std::string& text() const { return text_; }
  std::int64_t as_int() const { return i_; }
  std::uint64_t as_uint() const { return u_; }
  double as_float() const { return f_; }
  bool as_bool() const { return u_ != 0; }

 private:
  Kind kind_ = Kind::kText;
  std::string text_;
  union {
    std::int64_t i_;
    std::uint64_t u_ = 0;
    double f_;
  };
};

struct Field {
  std::string name;
  Value value;
};

struct Record {
  Level level = Level::kInfo;
  std::string target;
  std::string message;
  std::vector<Field> fields;  // in the order they were given
  std::chrono::system_clock::time_point time{};
};

// An output of the installed logger. write() is called on the logging thread for every record
// that passes the filter, and must not log itself.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// The process-wide logger: a filter in front of a list of sinks.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
};

// Installs `logger` as the process-wide logger and returns the one it replaces (may be null).
// Pass null to uninstall. Records read the installed logger without a lock; set_logger returns
// once no record is inside the replaced logger any more, so the caller holds it alone (it goes
// where the caller drops it). Not to be called from a logger or a sink.
std::shared_ptr<Logger> set_logger(std::shared_ptr<Logger> logger);

// True when a record of this level and target would reach some output.
bool enabled(Level level, std::string_view target);

// Builds a record stamped with the current time and hands it to the installed logger.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::kTrace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::kDebug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::kInfo, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(Level::kWarn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::kError, target, message, fields);
}

// A line said at most once a period about something that keeps happening, with the count of
// what happened since the line before. Safe to use from any thread.
class Throttle {
 public:
  explicit Throttle(std::chrono::milliseconds period) : period_(period) {}
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Counts one occurrence at `now_ms` (the milliseconds of a core::Clock). A line is due at the
  // first, then at the first a period or more after the last line, or once the clock went back
  // before that line: the occurrences it reports (this one and those kept quiet since the last
  // line), else none.
  std::optional<std::uint64_t> note(std::int64_t now_ms);

  // What kept happening has stopped at `now_ms` (the next attempt went well): the occurrences
  // kept quiet since the last line, for a line that says them now, when there are any and no
  // such line came in the period before (or the clock went back before it); else none. Cheap
  // when there are none.
  std::optional<std::uint64_t> settle(std::int64_t now_ms);

  // The occurrences kept quiet since the last line, for a last line (at the close of what they
  // happened to), when there are any; else none.
  std::optional<std::uint64_t> flush();

 private:
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::atomic<std::uint64_t> unreported_ = 0;   // changed under mutex_
  std::optional<std::int64_t> last_line_ms_;    // under mutex_
  std::optional<std::int64_t> last_settle_ms_;  // under mutex_
};

}  // namespace velkor::log
