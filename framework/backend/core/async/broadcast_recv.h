// Awaiting a broadcast receiver (core/broadcast.h) from a coroutine.
//
//   auto rx = hub.subscribe();
//   for (;;) {
//     auto got = co_await recv(rx);  // a value, Lagged or Closed (never Empty), or kCancelled
//     if (!got || std::holds_alternative<Closed>(*got)) break;
//   }
#pragma once

#include <boost/asio/awaitable.hpp>
#include <variant>

#include "core/async/detail/waiter.h"
#include "core/async/wait_result.h"
#include "core/broadcast.h"

namespace velkor::core {

// The next value of `rx`, waiting for one; Lagged when values were lost, Closed once the
// channel is closed and drained; WaitError::kCancelled, nothing taken, when the awaiting
// operation is cancelled first. `rx` must outlive the wait.
template <class T>
boost::asio::awaitable<WaitResult<RecvResult<T>>> recv(BroadcastReceiver<T>& rx) {
  for (;;) {
    auto got = rx.try_recv();
    if (!std::holds_alternative<Empty>(got)) co_return got;
    auto waiter = co_await detail::make_waiter();
    rx.notify_when_ready([waiter] { waiter->wake(); });
    if (auto woken = co_await waiter->wait(); !woken) co_return std::unexpected(woken.error());
  }
}

}  // namespace velkor::core
