#include "core/async/detail/waiter.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor::core::detail {

namespace asio = boost::asio;

void Waiter::wake() { slot_.try_send(boost::system::error_code{}); }

asio::awaitable<WaitResult<void>> Waiter::wait() {
  try {
    // An operation cancelled while it waits completes with an error code; one whose coroutine
    // was cancelled before it started throws operation_aborted at the co_await.
    auto [ec] = co_await slot_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(WaitError::kCancelled);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    co_return std::unexpected(WaitError::kCancelled);
  }
  co_return WaitResult<void>();
}

asio::awaitable<WaitResult<void>> Waiter::wait_until(
    std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  // The handler owns the waiter, so it may safely run after this frame has gone; destroying
  // the timer cancels it, which only adds a spurious wake-up to a waiter nobody awaits.
  timer.async_wait([self = shared_from_this()](boost::system::error_code) { self->wake(); });
  co_return co_await wait();
}

asio::awaitable<std::shared_ptr<Waiter>> make_waiter() {
  co_return std::make_shared<Waiter>(co_await asio::this_coro::executor);
}

}  // namespace velkor::core::detail
