#include "core/async/interval.h"

#include <boost/asio/use_awaitable.hpp>

namespace velkor::core {

IntervalTimer::IntervalTimer(const boost::asio::any_io_executor& executor, Clock::duration period)
    : timer_(executor), period_(period), next_(Clock::now()) {}

boost::asio::awaitable<IntervalTimer::Clock::time_point> IntervalTimer::tick() {
  const auto due = next_;
  timer_.expires_at(due);
  co_await timer_.async_wait(boost::asio::use_awaitable);
  next_ = due + period_;
  co_return due;
}

boost::asio::awaitable<std::optional<IntervalTimer::Clock::time_point>>
IntervalTimer::tick_until_cancelled(CancellationToken stop) {
  const auto due = next_;
  if (co_await stop.wait_for(due - Clock::now())) co_return std::nullopt;
  next_ = due + period_;
  co_return due;
}

}  // namespace velkor::core
