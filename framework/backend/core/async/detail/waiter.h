// A one-shot wake-up that any thread may trigger and one coroutine awaits.
//
// The primitives of this folder keep their state behind their own mutex and park waiting
// coroutines on a Waiter: register it under the lock, re-check the condition, then wait. A
// wake() that comes before the wait is kept, so no wake-up is lost between the check and the
// wait. A woken coroutine always re-checks its condition: wake-ups may be spurious.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <memory>

#include "core/async/wait_result.h"

namespace velkor::core::detail {

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  explicit Waiter(const boost::asio::any_io_executor& executor) : slot_(executor, 1) {}

  // Thread-safe; later calls before the wait are merged into one.
  void wake();

  // Returns once woken; WaitError::kCancelled when the awaiting operation is cancelled first.
  boost::asio::awaitable<WaitResult<void>> wait();

  // Returns once woken or once `deadline` has passed, whichever comes first;
  // WaitError::kCancelled when the awaiting operation is cancelled first.
  boost::asio::awaitable<WaitResult<void>> wait_until(
      std::chrono::steady_clock::time_point deadline);

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// A Waiter bound to the executor of the calling coroutine.
boost::asio::awaitable<std::shared_ptr<Waiter>> make_waiter();

}  // namespace velkor::core::detail
