// Taking over the process-wide logger in a test. Both classes put the previous logger back when
// their scope ends, also when a fatal assertion (ASSERT_*) returns from the test early.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"

namespace velkor::test {

// Installs `logger` as the process-wide logger for the scope.
class ScopedLogger {
 public:
  explicit ScopedLogger(std::shared_ptr<log::Logger> logger)
      : previous_(log::set_logger(std::move(logger))) {}
  ~ScopedLogger() { log::set_logger(std::move(previous_)); }
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  std::shared_ptr<log::Logger> previous_;
};

// Keeps every record of `min_level` and above that any thread logs during the scope.
//
//   LogCapture logs(log::Level::kWarn);
//   ... code under test ...
//   ASSERT_EQ(logs.with_message("凭证刷新失败").size(), 1u);
class LogCapture {
 public:
  explicit LogCapture(log::Level min_level = log::Level::kTrace)
      : recorder_(std::make_shared<Recorder>(min_level)), installed_(recorder_) {}

  // Every record kept so far, in the order they were logged.
  std::vector<log::Record> records() const {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->records;
  }
  // The records whose message is exactly `message`.
  std::vector<log::Record> with_message(std::string_view message) const {
    return matching([&](const log::Record& r) { return r.message == message; });
  }
  // The records of `level` whose message is exactly `message`.
  std::vector<log::Record> with_message(std::string_view message, log::Level level) const {
    return matching([&](const log::Record& r) { return r.level == level && r.message == message; });
  }
  // The records whose message starts with `prefix`.
  std::vector<log::Record> starting_with(std::string_view prefix) const {
    return matching([&](const log::Record& r) { return r.message.starts_with(prefix); });
  }

 private:
  struct Recorder final : log::Logger {
    explicit Recorder(log::Level min) : min_level(min) {}
    bool enabled(log::Level level, std::string_view) const override { return level >= min_level; }
    void log(const log::Record& record) override {
      std::lock_guard lock(mutex);
      records.push_back(record);
    }
    const log::Level min_level;
    mutable std::mutex mutex;
    std::vector<log::Record> records;
  };

  template <class Pred>
  std::vector<log::Record> matching(Pred pred) const {
    std::vector<log::Record> out;
    for (auto& r : records()) {
      if (pred(r)) out.push_back(std::move(r));
    }
    return out;
  }

  std::shared_ptr<Recorder> recorder_;
  ScopedLogger installed_;
};

// The text of the field `name` of `record` as written after "name=", or "<missing>".
inline std::string field_of(const log::Record& record, std::string_view name) {
  for (const auto& f : record.fields) {
    if (f.name == name) return f.value.to_string();
  }
  return "<missing>";
}

}  // namespace velkor::test
