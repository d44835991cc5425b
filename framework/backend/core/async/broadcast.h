// Awaiting a broadcast receiver (core/broadcast.h) from a coroutine.
//
//   auto rx = hub.subscribe();
//   for (;;) {
//     auto got = co_await recv(rx);               // a value, Lagged or Closed; never Empty
//     if (std::holds_alternative<Closed>(got)) break;
//   }
#pragma once

#include <boost/asio/awaitable.hpp>
#include <variant>

#include "core/async/detail/waiter.h"
#include "core/broadcast.h"

namespace velkor::core {

// The next value of `rx`, waiting for one; Lagged when values were lost, Closed once the
// channel is closed and drained. `rx` must outlive the wait. Cancelling the awaiting operation
// ends it with boost::system::system_error.
template <class T>
boost::asio::awaitable<RecvResult<T>> recv(BroadcastReceiver<T>& rx) {
  for (;;) {
    auto got = rx.try_recv();
    if (!std::holds_alternative<Empty>(got)) co_return got;
    auto waiter = co_await detail::make_waiter();
    rx.notify_when_ready([waiter] { waiter->wake(); });
    co_await waiter->wait();
  }
}

}  // namespace velkor::core
