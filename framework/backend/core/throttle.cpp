/*
 * Counts occurrences under a lock and, whenever a line is due, hands back that count and resets it
 * to zero.
 */
#include "core/throttle.h"

#include <utility>

namespace velkor::core {

std::optional<std::uint64_t> Throttle::note(std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  ++unreported_;
  if (last_line_ms_ && now_ms >= *last_line_ms_ && now_ms - *last_line_ms_ < period_.count()) {
    return std::nullopt;
  }
  last_line_ms_ = now_ms;
  return std::exchange(unreported_, 0);
}

}  // namespace velkor::core
