// A wait on a 32-bit word for the thread primitives of this folder (Linux futex): the sleeper
// reads the word under its own lock, lets the lock go and waits while the word still holds what
// it read; a waker changes the word under that lock and, once the lock is released, wakes it.
//
// Unlike std::condition_variable, the sleeper does not take its mutex back in the "maybe
// contended" state on waking, so the unlock that follows costs no futex call of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velkor::core::detail {

// Returns once `word` is seen to differ from `seen`, or on a wake-up (which may be spurious).
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen);

// As futex_wait, or once `deadline` has passed; false only for the deadline.
bool futex_wait_until(std::atomic<std::uint32_t>& word, std::uint32_t seen,
                      std::chrono::steady_clock::time_point deadline);

// Wakes one thread waiting on `word`.
void futex_wake_one(std::atomic<std::uint32_t>& word);

}  // namespace velkor::core::detail
