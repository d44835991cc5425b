// A bounded channel for threads: senders never wait, the receiver may.
//
//   auto [tx, rx] = make_blocking_channel<Item>(256);
//   if (tx.try_send(item) != SendResult::kSent) …            // full, or the receiver is gone
//   while (auto item = rx.recv()) …                          // none once every sender is gone
//
// Senders are copyable; when the last copy goes (or reset() is called on it) the receiver
// takes what is left, then sees the channel disconnected. When the receiver goes, later sends
// fail with kDisconnected and the items it held are dropped.
//
// A sender wakes the receiver only when the receiver is waiting: while it is running, or
// items are already queued, a send costs the lock and the push, no wake-up. The receiver sleeps
// on a word of its own (detail/futex.h), not a condition variable: a woken receiver's unlock
// then costs no futex call, where a condition variable's mutex is taken back marked contended
// and its next unlock always makes one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "core/async/detail/futex.h"

namespace velkor::core {

enum class SendResult { kSent, kFull, kDisconnected };

namespace blocking_detail {

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const std::size_t capacity;
  std::mutex mu;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_gone = false;
  bool receiver_waiting = false;  // set, under `mu`, only while the receiver sleeps on `signal`
  // Changed under `mu` by the sender that ends a sleep; the receiver sleeps while it holds the
  // value read (under `mu`) before the sleep.
  std::atomic<std::uint32_t> signal{0};

  // Called with `mu` held; true when the caller must wake the receiver once `mu` is released.
  bool end_wait() {
    if (!std::exchange(receiver_waiting, false)) return false;
    signal.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
};

}  // namespace blocking_detail

template <class T>
class BlockingSender;
template <class T>
class BlockingReceiver;
template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> make_blocking_channel(std::size_t capacity);

template <class T>
class BlockingSender {
 public:
  BlockingSender(const BlockingSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  BlockingSender(BlockingSender&& other) noexcept : state_(std::move(other.state_)) {}
  BlockingSender& operator=(BlockingSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BlockingSender() { reset(); }

  SendResult try_send(T item) {
    if (!state_) return SendResult::kDisconnected;
    bool wake = false;
    {
      std::lock_guard lock(state_->mu);
      if (state_->receiver_gone) return SendResult::kDisconnected;
      if (state_->items.size() >= state_->capacity) return SendResult::kFull;
      state_->items.push_back(std::move(item));
      // A waiting receiver stays waiting until notified, so one wake per wait is enough:
      // clearing the flag here spares later senders a second wake for the same wait.
      wake = state_->end_wait();
    }
    if (wake) detail::futex_wake_one(state_->signal);
    return SendResult::kSent;
  }

  // Lets go of this sender now.
  void reset() {
    if (!state_) return;
    bool wake = false;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) wake = state_->end_wait();
    }
    if (wake) detail::futex_wake_one(state_->signal);
    state_.reset();
  }

 private:
  friend std::pair<BlockingSender<T>, BlockingReceiver<T>> make_blocking_channel<T>(std::size_t);
  explicit BlockingSender(std::shared_ptr<blocking_detail::State<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<blocking_detail::State<T>> state_;
};

struct RecvTimeout {};
struct RecvDisconnected {};

template <class T>
class BlockingReceiver {
 public:
  BlockingReceiver(BlockingReceiver&&) noexcept = default;
  BlockingReceiver& operator=(BlockingReceiver&&) noexcept = default;
  ~BlockingReceiver() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->mu);
    state_->receiver_gone = true;
    dropped.swap(state_->items);  // destroyed after the lock is released
  }

  // The next item, waiting as long as it takes; none once the senders are gone and all is
  // taken.
  std::optional<T> recv() {
    std::unique_lock lock(state_->mu);
    while (!ready_to_take()) {
      const std::uint32_t seen = begin_wait(lock);
      detail::futex_wait(state_->signal, seen);
      lock.lock();
    }
    state_->receiver_waiting = false;
    return take(lock);
  }

  // The next item, waiting at most `limit`.
  std::variant<T, RecvTimeout, RecvDisconnected> recv_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(state_->mu);
    while (!ready_to_take()) {
      const std::uint32_t seen = begin_wait(lock);
      const bool in_time = detail::futex_wait_until(state_->signal, seen, deadline);
      lock.lock();
      if (!in_time && !ready_to_take()) {
        state_->receiver_waiting = false;
        return RecvTimeout{};
      }
    }
    state_->receiver_waiting = false;
    if (auto item = take(lock)) return std::move(*item);
    return RecvDisconnected{};
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

 private:
  friend std::pair<BlockingSender<T>, BlockingReceiver<T>> make_blocking_channel<T>(std::size_t);
  explicit BlockingReceiver(std::shared_ptr<blocking_detail::State<T>> s) : state_(std::move(s)) {}

  // Called with `mu` held; marks the receiver waiting and releases `mu` for the sleep on the
  // returned value of `signal`.
  std::uint32_t begin_wait(std::unique_lock<std::mutex>& lock) {
    state_->receiver_waiting = true;
    const std::uint32_t seen = state_->signal.load(std::memory_order_relaxed);
    lock.unlock();
    return seen;
  }

  // Called with `mu` held.
  bool ready_to_take() const { return !state_->items.empty() || state_->senders == 0; }

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  std::shared_ptr<blocking_detail::State<T>> state_;
};

// A channel holding at most `capacity` (at least 1) items.
template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> make_blocking_channel(std::size_t capacity) {
  auto state = std::make_shared<blocking_detail::State<T>>(capacity);
  return {BlockingSender<T>(state), BlockingReceiver<T>(state)};
}

}  // namespace velkor::core
