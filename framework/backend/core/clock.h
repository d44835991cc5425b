// Wall-clock time in Unix milliseconds, and a clock that tests can set by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velkor::core {

// Milliseconds since 1970-01-01T00:00:00Z, truncated; 0 for any time before 1970.
std::int64_t unix_ms(std::chrono::system_clock::time_point t);

// unix_ms() of the system's wall clock. Every stored time uses it.
std::int64_t now_ms();

// A source of Unix milliseconds, injected wherever behaviour depends on time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_ms() const = 0;

  // The system wall clock; lives for the whole process.
  static const Clock& system();

  // Milliseconds of a clock that never jumps (not Unix time): for expiry deadlines that must
  // not move when the wall clock is set. Lives for the whole process.
  static const Clock& steady();
};

// A clock that only moves when told to. Safe to read and set from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ms = 0) : ms_(start_ms) {}
  std::int64_t now_ms() const override { return ms_.load(); }
  void set(std::int64_t ms) { ms_.store(ms); }
  void advance(std::int64_t delta_ms) { ms_.fetch_add(delta_ms); }

 private:
  std::atomic<std::int64_t> ms_;
};

}  // namespace velkor::core
