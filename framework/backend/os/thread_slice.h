// The time slice the scheduler gives a thread. The threads that carry an event from the
// gateway to an app's reply each wake for a little work per event; with the default slice
// (a few milliseconds) such a thread, woken onto a CPU where another thread is running, waits
// for that thread's slice to end. With a short slice of its own it runs at once, and it still
// moves between CPUs freely (pinning does not have that).
#pragma once

#include <chrono>

namespace velkor::os {

// The slice the event path's threads ask for.
inline constexpr std::chrono::microseconds kEventPathSlice{100};

// Asks for `slice` as the calling thread's time slice under its current policy and nice value
// (which stay as they are); the kernel holds it within 0.1-100 ms. False where the kernel has no
// per-thread slice (Linux before 6.12) or refuses it: the thread then keeps the default.
bool request_short_slice(std::chrono::microseconds slice);

// The calling thread's slice as the kernel holds it, or zero where the kernel keeps none.
std::chrono::nanoseconds current_slice();

}  // namespace velkor::os
