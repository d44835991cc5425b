// A periodic timer whose ticks keep their schedule: the first tick is due at once, tick n is due
// at start + n × period, and ticks that fell due while the caller was busy are delivered back to
// back afterwards instead of being skipped.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "core/async/cancellation.h"
#include "core/async/wait_result.h"

namespace velkor::core {

class IntervalTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // `period` must be positive.
  IntervalTimer(const boost::asio::any_io_executor& executor, Clock::duration period);

  // Waits for the next tick and gives the time it was due; WaitError::kCancelled, the tick still
  // pending, when the awaiting operation is cancelled first. Not for concurrent callers.
  boost::asio::awaitable<WaitResult<Clock::time_point>> tick();

  // As tick(), but gives up and returns std::nullopt once `stop` is cancelled or the awaiting
  // operation is cancelled, the tick still pending.
  boost::asio::awaitable<std::optional<Clock::time_point>> tick_until_cancelled(
      CancellationToken stop);

  Clock::duration period() const { return period_; }

 private:
  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace velkor::core
