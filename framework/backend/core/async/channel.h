// A bounded multi-producer, single-consumer channel for coroutines.
//
//   auto [tx, rx] = make_channel<Event>(executor, 512);
//   co_await tx.send(ev);                   // waits for room; false when the receiver is gone
//   auto r = tx.try_send(ev);               // fails at once: "no available capacity" / "channel
//   closed" while (auto ev = co_await rx.recv()) …  // std::nullopt once every sender is gone and
//   drained
//
// Senders are copyable; the channel closes for the receiver when the last copy is destroyed,
// after the receiver has taken every item already sent. Destroying the receiver closes the
// channel for the senders: items still buffered are discarded, waiting sends return false and
// later sends fail. Items of one sender arrive in the order they were sent.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/async/detail/waiter.h"
#include "core/async/wait_result.h"

namespace velkor::core {

enum class TrySendError { kFull, kClosed };

// "no available capacity" or "channel closed".
std::string_view try_send_error_text(TrySendError error);

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : items(executor, capacity) {}

  // An empty optional marks the end of the stream; it is the last item the senders put in.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<T>)>
      items;
  std::atomic<std::size_t> senders{1};
  std::atomic<bool> senders_gone{false};
  std::atomic<bool> receiver_gone{false};

  // Sends never park inside `items` (its close() strands parked senders); they park here and
  // are woken whenever the receiver takes an item or goes away.
  std::mutex mu;
  std::vector<std::shared_ptr<Waiter>> room_waiters;

  void wake_room_waiters() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mu);
      woken.swap(room_waiters);
    }
    for (auto& w : woken) w->wake();
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& executor,
                                               std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->senders.fetch_add(1);
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Sends without waiting.
  std::expected<void, TrySendError> try_send(T value) {
    if (state_->receiver_gone.load()) return std::unexpected(TrySendError::kClosed);
    std::optional<T> item(std::move(value));
    if (state_->items.try_send(boost::system::error_code{}, std::move(item))) return {};
    return std::unexpected(state_->receiver_gone.load() ? TrySendError::kClosed
                                                        : TrySendError::kFull);
  }

  // Waits for room, then sends. Gives false, dropping the value, when the receiver is gone;
  // WaitError::kCancelled, dropping the value, when the awaiting operation is cancelled first.
  boost::asio::awaitable<WaitResult<bool>> send(T value) {
    auto& s = *state_;
    std::optional<T> item(std::move(value));
    for (;;) {
      if (s.receiver_gone.load()) co_return false;
      // try_send leaves `item` untouched when it fails.
      if (s.items.try_send(boost::system::error_code{}, std::move(item))) co_return true;
      auto waiter = co_await detail::make_waiter();
      {
        std::lock_guard lock(s.mu);
        s.room_waiters.push_back(waiter);
      }
      if (s.receiver_gone.load()) co_return false;
      if (s.items.try_send(boost::system::error_code{}, std::move(item))) co_return true;
      if (auto woken = co_await waiter->wait(); !woken) co_return std::unexpected(woken.error());
    }
  }

  // True once the receiver is gone.
  bool is_closed() const { return state_->receiver_gone.load(); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(const boost::asio::any_io_executor&,
                                                           std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_ || state_->senders.fetch_sub(1) != 1) return;
    // Flag first: a receiver that finds the buffer empty and the flag unset will be parked
    // before the end marker below arrives, and the marker then reaches it directly.
    state_->senders_gone.store(true);
    if (!state_->receiver_gone.load()) {
      state_->items.try_send(boost::system::error_code{}, std::optional<T>());
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
      ended_ = other.ended_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item, waiting for one; std::nullopt once the senders are gone and all is taken;
  // WaitError::kCancelled, nothing taken, when the awaiting operation is cancelled first.
  boost::asio::awaitable<WaitResult<std::optional<T>>> recv() {
    for (;;) {
      if (ended_) co_return std::nullopt;
      if (auto got = take()) co_return std::move(*got);
      if (ended_) co_return std::nullopt;
      if (state_->senders_gone.load()) {
        // The end marker may not have fitted; the buffer is empty now, so we are done.
        if (auto got = take()) co_return std::move(*got);
        ended_ = true;
        co_return std::nullopt;
      }
      boost::system::error_code ec;
      std::optional<T> item;
      try {
        std::tie(ec, item) =
            co_await state_->items.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      } catch (const boost::system::system_error& e) {
        // Thrown at the co_await when the coroutine was cancelled before the receive started.
        ec = e.code();
        if (ec != boost::asio::error::operation_aborted) throw;
      }
      if (ec) co_return std::unexpected(WaitError::kCancelled);
      state_->wake_room_waiters();
      if (!item) {
        ended_ = true;
        co_return std::nullopt;
      }
      co_return std::move(item);
    }
  }

  // The next item if one is ready.
  std::optional<T> try_recv() {
    if (ended_) return std::nullopt;
    return take();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(const boost::asio::any_io_executor&,
                                                           std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // Takes a buffered item; sets ended_ when it is the end marker.
  std::optional<T> take() {
    std::optional<std::optional<T>> got;
    state_->items.try_receive(
        [&](boost::system::error_code, std::optional<T> item) { got = std::move(item); });
    if (!got) return std::nullopt;
    state_->wake_room_waiters();
    if (!*got) ended_ = true;
    return std::move(*got);
  }

  void close() {
    if (!state_) return;
    state_->receiver_gone.store(true);
    while (state_->items.try_receive([](boost::system::error_code, std::optional<T>) {})) {
    }
    state_->wake_room_waiters();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
  bool ended_ = false;
};

// A channel holding at most `capacity` (at least 1) items. Parked receives run on `executor`.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& executor,
                                               std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(executor, capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velkor::core
