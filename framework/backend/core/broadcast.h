// A thread-safe broadcast channel with a fixed-capacity ring.
//
// Every receiver sees every value sent after it subscribed, unless it falls more than
// `capacity` values behind: then its next receive reports how many it lost (Lagged) and it
// continues with the oldest value still held. A send never waits. Receivers get copies, but
// for the last of the receivers counted at the send, which gets the value itself (moved out).
//
//   core::Broadcast<int> tx(512);
//   auto rx = tx.subscribe();
//   tx.send(1);                       // 1 receiver
//   auto got = rx.try_recv();         // holds 1
//
// The channel closes when close() is called or the last Broadcast handle goes; receivers then
// read what is left and get Closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace velkor::core {

struct Lagged {
  std::uint64_t skipped = 0;
  bool operator==(const Lagged&) const = default;
};
struct Empty {
  bool operator==(const Empty&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};

template <class T>
using RecvResult = std::variant<T, Lagged, Empty, Closed>;

namespace broadcast_detail {

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap), ring(capacity) {}

  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;  // receivers counted at the send that have not taken it yet
  };

  // Oldest position still held.
  std::uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }
  // Called with the mutex held.
  bool ready_for(std::uint64_t next) const { return next < tail || closed; }
  std::vector<std::function<void()>> take_wakers() {
    std::vector<std::function<void()>> out;
    out.reserve(wakers.size());
    for (auto& [id, waker] : wakers) out.push_back(std::move(waker));
    wakers.clear();
    return out;
  }

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Slot> ring;
  std::uint64_t tail = 0;  // position of the next value sent
  std::size_t receivers = 0;
  std::size_t senders = 0;
  bool closed = false;
  std::uint64_t next_receiver_id = 0;
  std::map<std::uint64_t, std::function<void()>> wakers;  // one-shot, by receiver id
};

}  // namespace broadcast_detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_), id_(other.id_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
      id_ = other.id_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value, Lagged when values were lost (the next call continues with the oldest
  // held), Empty when nothing is waiting, Closed once the channel is closed and drained.
  RecvResult<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

  // As try_recv, but waits up to `timeout` for a value or the close; Empty after the timeout.
  RecvResult<T> recv_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, timeout, [&] { return state_->ready_for(next_); });
    return take_locked();
  }

  // Registers a one-shot waker, replacing an earlier one of this receiver. It is called once,
  // on the sending or closing thread, at the next send or close; or at once, on this thread,
  // when a value or the close is already waiting. It must not block; it may call try_recv.
  void notify_when_ready(std::function<void()> waker) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->ready_for(next_)) {
        state_->wakers[id_] = std::move(waker);
        return;
      }
      state_->wakers.erase(id_);
    }
    waker();
  }

  // Drops a registered waker without calling it.
  void cancel_notify() {
    std::lock_guard lock(state_->mutex);
    state_->wakers.erase(id_);
  }

 private:
  template <class>
  friend class Broadcast;
  BroadcastReceiver(std::shared_ptr<broadcast_detail::State<T>> state, std::uint64_t next,
                    std::uint64_t id)
      : state_(std::move(state)), next_(next), id_(id) {}

  RecvResult<T> take_locked() {
    auto& s = *state_;
    if (next_ < s.oldest()) {
      const auto skipped = s.oldest() - next_;
      next_ = s.oldest();
      return Lagged{skipped};
    }
    if (next_ < s.tail) {
      auto& slot = s.ring[next_ % s.capacity];
      ++next_;
      if (--slot.unread > 0) return RecvResult<T>(std::in_place_index<0>, *slot.value);
      // The last reader: nobody else will read this slot before a send overwrites it.
      RecvResult<T> taken(std::in_place_index<0>, std::move(*slot.value));
      slot.value.reset();
      return taken;
    }
    if (s.closed) return Closed{};
    return Empty{};
  }

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->wakers.erase(id_);
    --state_->receivers;
  }

  std::shared_ptr<broadcast_detail::State<T>> state_;
  std::uint64_t next_ = 0;
  std::uint64_t id_ = 0;
};

// The sending handle; copies share the channel.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity)
      : state_(std::make_shared<broadcast_detail::State<T>>(capacity)) {
    state_->senders = 1;
  }
  Broadcast(const Broadcast& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Broadcast& operator=(const Broadcast& other) {
    Broadcast copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  ~Broadcast() {
    std::vector<std::function<void()>> wakers;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders > 0 || state_->closed) return;
      state_->closed = true;
      wakers = state_->take_wakers();
    }
    state_->cv.notify_all();
    for (auto& waker : wakers) waker();
  }

  // Sends to every current receiver and returns how many there are. With none, or after the
  // close, nothing is sent and 0 is returned.
  std::size_t send(T value) {
    std::vector<std::function<void()>> wakers;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed || state_->receivers == 0) return 0;
      auto& slot = state_->ring[state_->tail % state_->capacity];
      slot.value = std::move(value);
      slot.unread = state_->receivers;
      ++state_->tail;
      receivers = state_->receivers;
      wakers = state_->take_wakers();
    }
    state_->cv.notify_all();
    for (auto& waker : wakers) waker();
    return receivers;
  }

  // A receiver that starts with the next value sent.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->tail, state_->next_receiver_id++);
  }

  void close() {
    std::vector<std::function<void()>> wakers;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->closed = true;
      wakers = state_->take_wakers();
    }
    state_->cv.notify_all();
    for (auto& waker : wakers) waker();
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  std::size_t capacity() const { return state_->capacity; }

 private:
  std::shared_ptr<broadcast_detail::State<T>> state_;
};

}  // namespace velkor::core
