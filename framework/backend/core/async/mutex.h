// A mutex for coroutines: lock() parks the coroutine instead of blocking its thread.
//
//   auto guard = co_await mutex.lock();   // released when `guard` goes
//   if (!guard) co_return;                // the awaiting operation was cancelled
//
// Waiters are served in arrival order.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <tuple>
#include <utility>

#include "core/async/wait_result.h"

namespace velkor::core {

class AsyncMutex {
 public:
  explicit AsyncMutex(const boost::asio::any_io_executor& executor) : slot_(executor, 1) {}

  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

   private:
    AsyncMutex* owner_;
  };

  // The lock, held until the guard goes; WaitError::kCancelled, the lock not taken, when the
  // awaiting operation is cancelled first.
  boost::asio::awaitable<WaitResult<Guard>> lock() {
    // The one buffer slot is the lock: holding it means our send sits in the buffer, and a
    // later sender parks until unlock() takes ours out and lets it in.
    boost::system::error_code ec;
    try {
      std::tie(ec) = co_await slot_.async_send(boost::system::error_code{},
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    } catch (const boost::system::system_error& e) {
      // Thrown at the co_await when the coroutine was cancelled before the send started.
      ec = e.code();
      if (ec != boost::asio::error::operation_aborted) throw;
    }
    if (ec) co_return std::unexpected(WaitError::kCancelled);
    co_return Guard(this);
  }

 private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace velkor::core
