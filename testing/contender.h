// A call made on a thread of its own by a race test, at a moment the test has chosen (for
// example while another call is held inside a lock): the test starts it, then waits until it has
// either ended or is blocked waiting for a lock, so that what the test does next no longer
// races with the call's start.
//
//   test::Contender<json> start([&] { return control("start"); });
//   ASSERT_TRUE(start.ended_or_waiting());
//   ... let the held call go on ...
//   EXPECT_EQ(start.get()["ok"], false);
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "testing/eventually.h"

namespace velkor::test {

template <class T>
class Contender {
 public:
  explicit Contender(std::function<T()> work)
      : thread_([this, work = std::move(work)] {
          tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
          result_.emplace(work());
          ended_ = true;
        }) {}
  ~Contender() {
    if (thread_.joinable()) thread_.join();
  }
  Contender(const Contender&) = delete;
  Contender& operator=(const Contender&) = delete;

  // True once the call has ended or its thread waits in a futex (a mutex or a condition); false
  // when neither happened within `limit`.
  bool ended_or_waiting(std::chrono::milliseconds limit = kEventuallyLimit) {
    return eventually([&] { return ended_ || (tid_ != 0 && blocking_syscall(tid_) == SYS_futex); },
                      limit);
  }

  // Whether the call has ended (without waiting for it).
  bool ended() const { return ended_; }

  // The call's result, once it has ended (joins its thread).
  T get() {
    if (thread_.joinable()) thread_.join();
    return std::move(*result_);
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> ended_{false};
  std::optional<T> result_;
  std::thread thread_;  // last: started once the members above exist
};

// Takes `mutex` the moment its holder lets it go: keeps trying instead of sleeping until woken
// (a woken waiter may come too late to see what the holder does right after). Sets `trying`
// first, so the test knows when to let the holder go on. False when `limit` passed first.
template <class Mutex>
bool lock_when_let_go(Mutex& mutex, std::atomic<bool>& trying,
                      std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  trying = true;
  while (!mutex.try_lock()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

}  // namespace velkor::test
