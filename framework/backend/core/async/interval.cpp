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

}  // namespace velkor::core
