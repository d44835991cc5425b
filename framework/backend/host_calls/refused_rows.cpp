#include "host_calls/refused_rows.h"

#include <utility>

namespace velkor::host_calls {

std::optional<RefusedRows::Line> RefusedRows::count(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  ++total_;
  ++unreported_;
  if (last_line_ && now - *last_line_ < kRefusedRowsLogPeriod) return std::nullopt;
  last_line_ = now;
  return Line{.rows = std::exchange(unreported_, 0), .total = total_};
}

}  // namespace velkor::host_calls
