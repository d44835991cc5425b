// A time by which the blocking calls a thread makes must be over, for a caller that has to
// answer by then while those calls run on its own thread. Calls that honour it (the HTTP client)
// shorten their own time limits to what is left of it.
//
//   core::BlockingDeadline bounded(std::chrono::steady_clock::now() + limit);
//   auto reply = http.send(request);  // ends by the deadline at the latest
#pragma once

#include <chrono>
#include <optional>

namespace velkor::core {

class BlockingDeadline {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // In force on this thread until the object goes; an earlier deadline already in force stays.
  explicit BlockingDeadline(TimePoint deadline) : outer_(current_) {
    if (!current_ || deadline < *current_) current_ = deadline;
  }
  ~BlockingDeadline() { current_ = outer_; }
  BlockingDeadline(const BlockingDeadline&) = delete;
  BlockingDeadline& operator=(const BlockingDeadline&) = delete;

  // The deadline in force on this thread, if any.
  static std::optional<TimePoint> current() { return current_; }

 private:
  static inline thread_local std::optional<TimePoint> current_;
  const std::optional<TimePoint> outer_;
};

}  // namespace velkor::core
