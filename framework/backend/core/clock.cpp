#include "core/clock.h"

namespace velkor::core {

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::int64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

namespace {
class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return core::now_ms(); }
};
}  // namespace

const Clock& Clock::system() {
  static const SystemClock clock;
  return clock;
}

}  // namespace velkor::core
