/*
 * Implements the fixed-schedule ticker: each wait targets next_, which advances by one period only
 * after a tick is delivered, so a cancelled wait leaves that tick pending.
 */
#include "core/async/interval.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor::core {

IntervalTimer::IntervalTimer(const boost::asio::any_io_executor& executor, Clock::duration period)
    : timer_(executor), period_(period), next_(Clock::now()) {}

boost::asio::awaitable<WaitResult<IntervalTimer::Clock::time_point>> IntervalTimer::tick() {
  const auto due = next_;
  timer_.expires_at(due);
  try {
    auto [ec] = co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::unexpected(WaitError::kCancelled);
  } catch (const boost::system::system_error& e) {
    // Thrown at the co_await when the coroutine was cancelled before the wait started.
    if (e.code() != boost::asio::error::operation_aborted) throw;
    co_return std::unexpected(WaitError::kCancelled);
  }
  // Adding to due rather than to now keeps the schedule: a late delivery never shifts later ticks.
  next_ = due + period_;
  co_return due;
}

boost::asio::awaitable<std::optional<IntervalTimer::Clock::time_point>>
IntervalTimer::tick_until_cancelled(CancellationToken stop) {
  const auto due = next_;
  const auto stopped = co_await stop.wait_for(due - Clock::now());
  // An error (operation cancelled) and true (token cancelled) both end in nullopt.
  if (!stopped || *stopped) co_return std::nullopt;
  next_ = due + period_;
  co_return due;
}

}  // namespace velkor::core
