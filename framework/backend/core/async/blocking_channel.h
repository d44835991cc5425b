// A bounded channel for threads: senders never wait, the receiver may.
//
//   auto [tx, rx] = make_blocking_channel<Item>(256);
//   if (tx.try_send(item) != SendResult::kSent) …            // full, or the receiver is gone
//   while (auto item = rx.recv()) …                          // none once every sender is gone
//
// Senders are copyable; when the last copy goes (or reset() is called on it) the receiver
// takes what is left, then sees the channel disconnected. When the receiver goes, later sends
// fail with kDisconnected and the items it held are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace velkor::core {

enum class SendResult { kSent, kFull, kDisconnected };

namespace blocking_detail {

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const std::size_t capacity;
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_gone = false;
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
    {
      std::lock_guard lock(state_->mu);
      if (state_->receiver_gone) return SendResult::kDisconnected;
      if (state_->items.size() >= state_->capacity) return SendResult::kFull;
      state_->items.push_back(std::move(item));
    }
    state_->ready.notify_one();
    return SendResult::kSent;
  }

  // Lets go of this sender now.
  void reset() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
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
    state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take(lock);
  }

  // The next item, waiting at most `limit`.
  std::variant<T, RecvTimeout, RecvDisconnected> recv_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    if (!state_->ready.wait_for(lock, limit,
                                [&] { return !state_->items.empty() || state_->senders == 0; })) {
      return RecvTimeout{};
    }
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
