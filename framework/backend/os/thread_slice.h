// The time slice the scheduler gives a thread. The threads that carry an event from the
// gateway to an app's reply each wake for a little work per event; with the default slice
// (a few milliseconds) such a thread, woken onto a CPU where another thread is running, waits
// for that thread's slice to end. With a short slice of its own it runs at once, and it still
// moves between CPUs freely (pinning does not have that).
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace velkor::os {

// The slice the event path's threads ask for.
inline constexpr std::chrono::microseconds kEventPathSlice{100};

// Asks for `slice` as the calling thread's time slice under its current policy and nice value
// (which stay as they are); the kernel holds it within 0.1-100 ms. Only the calling thread gets
// it: a thread it starts later (a library's worker, a pool's thread, an app's own thread) has
// the default slice, and a nice value below 0 or a real-time policy is not passed on either
// (the kernel's reset-on-fork). True when the kernel holds a slice of its own for the thread
// afterwards; false where it refuses the request, where the thread's policy is not the normal
// or the batch one, and on Linux before 6.12, which accepts the request but keeps no per-thread
// slice.
bool request_short_slice(std::chrono::microseconds slice);

// The calling thread's slice as the kernel holds it, or zero where the kernel keeps none.
std::chrono::nanoseconds current_slice();

// Whether request_short_slice(`slice`) takes effect here, tried on a thread started for it:
// the slice the kernel then holds, or why it does not apply.
std::expected<std::chrono::nanoseconds, std::string> probe_short_slice(
    std::chrono::microseconds slice);

}  // namespace velkor::os
