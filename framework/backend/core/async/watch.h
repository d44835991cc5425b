// A watch cell: a single-value channel that always holds the latest value.
//
//   auto [publisher, observer] = make_watch<Status>(Status::starting());
//   publisher.publish(Status::running());        // replaces the value, wakes every waiter
//   Status now = observer.get();                  // a copy of the current value, at any time
//   bool more = co_await observer.changed();      // waits for a value newer than the last seen
//
// Observers are copyable and each remembers which value it has seen. When no observer is left,
// publishing changes nothing. Thread-safe.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/async/detail/waiter.h"
#include "core/async/wait_result.h"

namespace velkor::core {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool publisher_gone = false;
  std::atomic<std::size_t> observers{1};
  std::vector<std::shared_ptr<Waiter>> waiters;

  void wake_all(std::unique_lock<std::mutex>& lock) {
    auto woken = std::move(waiters);
    waiters.clear();
    lock.unlock();
    for (auto& w : woken) w->wake();
  }
};

}  // namespace detail

template <class T>
class WatchPublisher;
template <class T>
class WatchObserver;
template <class T>
std::pair<WatchPublisher<T>, WatchObserver<T>> make_watch(T initial);

template <class T>
class WatchPublisher {
 public:
  WatchPublisher(WatchPublisher&&) noexcept = default;
  WatchPublisher& operator=(WatchPublisher&&) = delete;
  WatchPublisher(const WatchPublisher&) = delete;
  ~WatchPublisher() {
    if (!state_) return;
    std::unique_lock lock(state_->mu);
    state_->publisher_gone = true;
    state_->wake_all(lock);
  }

  // Replaces the value and wakes every waiting observer; does nothing when none is left.
  void publish(T value) {
    if (state_->observers.load() == 0) return;
    std::unique_lock lock(state_->mu);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all(lock);
  }

  bool has_observers() const { return state_->observers.load() > 0; }

  // A copy of the value the cell holds.
  T get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

 private:
  friend std::pair<WatchPublisher<T>, WatchObserver<T>> make_watch<T>(T);
  explicit WatchPublisher(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchObserver {
 public:
  WatchObserver(const WatchObserver& other) : state_(other.state_), seen_(other.seen_) {
    if (state_) state_->observers.fetch_add(1);
  }
  WatchObserver(WatchObserver&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchObserver& operator=(WatchObserver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchObserver() {
    if (state_) state_->observers.fetch_sub(1);
  }

  // A copy of the current value; does not mark it seen.
  T get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  // Waits until a value newer than the last one seen by this observer is published, marks it
  // seen and gives true; gives false once the publisher is gone with nothing newer;
  // WaitError::kCancelled, nothing marked seen, when the awaiting operation is cancelled first.
  boost::asio::awaitable<WaitResult<bool>> changed() {
    for (;;) {
      auto waiter = co_await detail::make_waiter();
      {
        std::lock_guard lock(state_->mu);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->publisher_gone) co_return false;
        state_->waiters.push_back(waiter);
      }
      if (auto woken = co_await waiter->wait(); !woken) co_return std::unexpected(woken.error());
    }
  }

 private:
  friend std::pair<WatchPublisher<T>, WatchObserver<T>> make_watch<T>(T);
  explicit WatchObserver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchPublisher<T>, WatchObserver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchPublisher<T>(state), WatchObserver<T>(state)};
}

}  // namespace velkor::core
