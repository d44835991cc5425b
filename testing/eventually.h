// Waiting in tests: on a condition, with a deadline, never on a sleep alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace velkor::test {

// Generous: reached only when something is broken, never a speed requirement.
inline constexpr std::chrono::milliseconds kEventuallyLimit = std::chrono::seconds(20);

// Checks `condition` every few milliseconds until it holds or `limit` has passed; true when it
// held. The condition is checked at least once, and runs on the calling thread.
//
//   ASSERT_TRUE(eventually([&] { return fake.count("POST", path) == 1; }));
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = kEventuallyLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The number of the system call that thread `tid` of this process is blocked in, or -1 when it
// is running or cannot be read. Lets a test wait until another thread really waits.
inline long blocking_syscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return in ? number : -1;
}

}  // namespace velkor::test
