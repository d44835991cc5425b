// A call made on a thread of its own by a race test, at a moment the test has chosen (for
// example while another call is held inside a lock): the test starts it, then waits until it has
// either ended or is blocked on a lock that the holding thread owns, so that what the test does
// next no longer races with the call's start. A wait on any other lock (the logger's, the
// allocator's) is passed through: it is not the wait the test means.
//
//   test::Contender<json> start([&] { return control("start"); });
//   ASSERT_TRUE(start.ended_or_waiting_for(holder_tid));
//   ... let the held call go on ...
//   EXPECT_EQ(start.get()["ok"], false);
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "testing/eventually.h"

namespace velkor::test {

// The calling thread's id (as /proc names it).
inline pid_t this_thread_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The thread that owns the mutex (std::mutex, std::recursive_mutex) thread `tid` of this
// process is blocked on, or nullopt when it is not blocked in a futex or the futex word is not
// in a readable mutex. The futex word of a glibc mutex begins the pthread_mutex_t, whose owner's
// thread id is the int after the lock word and the count.
inline std::optional<pid_t> owner_of_awaited_mutex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string address;
  if (!(in >> number >> address) || number != SYS_futex) return std::nullopt;
  std::uintptr_t word = 0;
  try {
    word = static_cast<std::uintptr_t>(std::stoull(address, nullptr, 16));
  } catch (...) {
    return std::nullopt;
  }
  // Read through the kernel, so that a futex word that is not a mutex's cannot fault here.
  int fields[3] = {};
  iovec local{fields, sizeof fields};
  iovec remote{reinterpret_cast<void*>(word), sizeof fields};
  if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) !=
      static_cast<ssize_t>(sizeof fields)) {
    return std::nullopt;
  }
  if (fields[0] == 0 || fields[2] <= 0) return std::nullopt;  // unlocked, or no owner
  return static_cast<pid_t>(fields[2]);
}

template <class T>
class Contender {
 public:
  explicit Contender(std::function<T()> work)
      : thread_([this, work = std::move(work)] {
          tid_ = this_thread_tid();
          result_.emplace(work());
          ended_ = true;
        }) {}
  ~Contender() {
    if (thread_.joinable()) thread_.join();
  }
  Contender(const Contender&) = delete;
  Contender& operator=(const Contender&) = delete;

  // True once the call has ended or its thread waits for a mutex that thread `holder` owns;
  // false when neither happened within `limit`.
  bool ended_or_waiting_for(pid_t holder, std::chrono::milliseconds limit = kEventuallyLimit) {
    return eventually(
        [&] { return ended_ || (tid_ != 0 && owner_of_awaited_mutex(tid_) == holder); }, limit);
  }

  // The id of the call's thread (0 until it has started).
  pid_t tid() const { return tid_; }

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
