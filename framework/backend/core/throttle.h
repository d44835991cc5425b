// A line said at most once a period about something that keeps happening, with the count of
// what happened since the line before.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace velkor::core {

// Safe to use from any thread.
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

 private:
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::uint64_t unreported_ = 0;              // under mutex_
  std::optional<std::int64_t> last_line_ms_;  // under mutex_
};

}  // namespace velkor::core
