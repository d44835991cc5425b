/*
 * Wraps the Linux futex syscall on an atomic 32-bit word in the process-private namespace: both
 * waits share one helper and differ only in the deadline they pass, and futex_wake_one releases a
 * single sleeper.
 */
#include "core/async/detail/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace velkor::core::detail {
namespace {

// The kernel reads the word directly, so the atomic must match the raw integer's size and never
// hide a lock.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* address(std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<std::uint32_t*>(&word);
}

// FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the steady clock's.
long wait(std::atomic<std::uint32_t>& word, std::uint32_t seen, const timespec* deadline) {
  return ::syscall(SYS_futex, address(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen,
                   deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  (void)wait(word, seen, nullptr);
}

bool futex_wait_until(std::atomic<std::uint32_t>& word, std::uint32_t seen,
                      std::chrono::steady_clock::time_point deadline) {
  const auto since_epoch = deadline.time_since_epoch();
  // A deadline at or before the clock's epoch counts as passed, with no syscall made.
  if (since_epoch.count() <= 0) return false;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  timespec at{};
  at.tv_sec = static_cast<time_t>(seconds.count());
  at.tv_nsec =
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds)
                            .count());
  if (wait(word, seen, &at) == 0) return true;
  // An interrupted wait or a word that already differed counts as a wake-up, not as the deadline.
  return errno != ETIMEDOUT;
}

void futex_wake_one(std::atomic<std::uint32_t>& word) {
  (void)::syscall(SYS_futex, address(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr,
                  0);
}

}  // namespace velkor::core::detail
