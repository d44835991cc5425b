// Calls into foreign code (app libraries) that must not take the process down with them.
//
// run_guarded() runs a function on the calling thread with a per-thread guard: a hardware fault
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL) raised while the thread is inside the guarded call, or a C++
// exception leaving it, ends the call early and is reported as a Windows-style exception code.
// The process keeps running. A fault anywhere else, or on a thread that is not inside a guarded
// call, is a real crash and ends the process as usual.
//
// Code that the foreign code calls back into (host callbacks) marks itself with OutsideGuard,
// so that a fault there counts as a fault of the process, not of the foreign code.
//
// A guarded call that faults is abandoned where it stood: no destructors run for the frames
// between the fault and run_guarded(), and locks taken there stay taken. Only the foreign
// code's own frames, and the trampoline `fn`, may be between them.
#pragma once

#include <cstdint>

namespace velkor::os {

inline constexpr std::uint32_t kAccessViolation = 0xC0000005;      // SIGSEGV, SIGBUS
inline constexpr std::uint32_t kIntegerDivideByZero = 0xC0000094;  // SIGFPE
inline constexpr std::uint32_t kIllegalInstruction = 0xC000001D;   // SIGILL
inline constexpr std::uint32_t kCxxException = 0xE06D7363;         // a C++ exception

// 0 when fn(arg) returned normally; otherwise the exception code of what ended it. `fn` must
// not throw except through the foreign code it calls. Nested guarded calls on one thread are
// allowed (the innermost one catches).
std::uint32_t run_guarded(void (*fn)(void*), void* arg) noexcept;

// Convenience form for a callable; the callable must be cheap to abandon (see above).
template <class F>
std::uint32_t run_guarded(F& f) noexcept {
  return run_guarded([](void* p) { (*static_cast<F*>(p))(); }, &f);
}

// While it lives, the current thread counts as outside any guarded call.
class OutsideGuard {
 public:
  OutsideGuard() noexcept;
  ~OutsideGuard();
  OutsideGuard(const OutsideGuard&) = delete;
  OutsideGuard& operator=(const OutsideGuard&) = delete;

 private:
  void* saved_;
};

// True while the current thread is inside a guarded call and not inside an OutsideGuard.
bool inside_guarded_call() noexcept;

}  // namespace velkor::os
