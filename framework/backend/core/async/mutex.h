// A mutex for coroutines: lock() parks the coroutine instead of blocking its thread.
//
//   auto guard = co_await mutex.lock();   // released when `guard` goes
//
// Waiters are served in arrival order.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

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

  boost::asio::awaitable<Guard> lock() {
    // The one buffer slot is the lock: holding it means our send sits in the buffer, and a
    // later sender parks until unlock() takes ours out and lets it in.
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace velkor::core
