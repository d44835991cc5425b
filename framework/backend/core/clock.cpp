/*
 * Converts system_clock time points to Unix milliseconds and provides the process-wide system and
 * steady Clock objects, each a function-local static built on its first use.
 */
#include "core/clock.h"

namespace velkor::core {

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Pre-1970 times clamp to 0: a time 1999 microseconds before the epoch truncates to -1 here and
  // returns 0.
  return ms < 0 ? 0 : ms;
}

std::int64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

namespace {
class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return core::now_ms(); }
};
class SteadyClock final : public Clock {
 public:
  std::int64_t now_ms() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

const Clock& Clock::system() {
  static const SystemClock clock;
  return clock;
}

const Clock& Clock::steady() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace velkor::core
