#include "os/fault_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

namespace velkor::os {
namespace {

// The faults below are the point of these helpers: UndefinedBehaviorSanitizer must let them reach
// the processor so the signal is raised.
__attribute__((no_sanitize("undefined"))) void segv() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

__attribute__((no_sanitize("undefined"))) void fpe() {
  volatile int zero = 0;
  volatile int x = 7 / zero;
  (void)x;
}

void ill() { __builtin_trap(); }

void bus() { raise(SIGBUS); }

void cxx() { throw std::runtime_error("no"); }

void fine() {}

int overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: keeps the recursion unbounded without a warning
  return overflow(depth + 1) + frame[0];
}

void stack_overflow() { (void)overflow(0); }

struct Case {
  const char* name;
  void (*fn)();
  std::uint32_t code;
};

const Case kCases[] = {
    {"normal return", fine, 0},
    {"null write", segv, kAccessViolation},
    {"bus error", bus, kAccessViolation},
    {"integer division by zero", fpe, kIntegerDivideByZero},
    {"trap instruction", ill, kIllegalInstruction},
    {"C++ exception", cxx, kCxxException},
    {"stack overflow", stack_overflow, kAccessViolation},
};

std::uint32_t guarded(void (*fn)()) {
  return run_guarded([](void* p) { reinterpret_cast<void (*)()>(p)(); },
                     reinterpret_cast<void*>(fn));
}

TEST(FaultGuard, MapsEachFaultToItsCodeAndKeepsTheProcess) {
  for (const Case& c : kCases) {
    // Twice: the first fault must leave the signal unblocked and the guard re-armed.
    EXPECT_EQ(guarded(c.fn), c.code) << c.name;
    EXPECT_EQ(guarded(c.fn), c.code) << c.name << " (again)";
    EXPECT_FALSE(inside_guarded_call()) << c.name;
  }
}

bool same_mask(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  }
  return true;
}

TEST(FaultGuard, LeavesTheThreadsSignalMaskAsItWas) {
  // Run on a thread of its own with one more signal blocked, so that a mask reset to empty
  // would show as well as a fault signal left blocked.
  std::thread([] {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
    sigset_t before;
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    for (const Case& c : kCases) {
      EXPECT_EQ(guarded(c.fn), c.code) << c.name;
      sigset_t after;
      ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
      EXPECT_TRUE(same_mask(before, after)) << c.name;
    }
  }).join();
}

TEST(FaultGuard, WorksOnEveryThreadOnItsOwn) {
  std::uint32_t codes[4] = {};
  std::thread threads[4];
  for (int i = 0; i < 4; ++i) {
    threads[i] = std::thread([&codes, i] {
      codes[i] = guarded(i % 2 == 0 ? segv : stack_overflow);
      // The thread goes on normally afterwards.
      codes[i] += guarded(fine);
    });
  }
  for (auto& t : threads) t.join();
  for (auto code : codes) EXPECT_EQ(code, kAccessViolation);
}

TEST(FaultGuard, InnermostCallCatchesAndOuterCallGoesOn) {
  std::uint32_t inner = 1;
  bool after_inner = false;
  auto outer = [&] {
    EXPECT_TRUE(inside_guarded_call());
    inner = guarded(segv);
    after_inner = inside_guarded_call();
  };
  EXPECT_EQ(run_guarded(outer), 0u);
  EXPECT_EQ(inner, kAccessViolation);
  EXPECT_TRUE(after_inner);
}

TEST(FaultGuardDeathTest, FaultOutsideTheGuardIsARealCrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's handler was there first: the guard hands the fault on and its report
  // ends the process.
  const auto real_crash = [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; };
  const char* const report = "AddressSanitizer: SEGV";
#else
  const auto real_crash = testing::KilledBySignal(SIGSEGV);
  const char* const report = "";
#endif
  // A host callback (OutsideGuard) that faults while called from guarded code.
  EXPECT_EXIT(
      {
        auto callback = [] {
          OutsideGuard outside;
          segv();
        };
        (void)run_guarded(callback);
      },
      real_crash, report);
  // A thread that was never inside a guarded call, after the handlers are in place.
  EXPECT_EXIT(
      {
        (void)guarded(fine);
        segv();
      },
      real_crash, report);
}

TEST(FaultGuard, OutsideGuardRestoresTheGuardedState) {
  auto body = [] {
    {
      OutsideGuard outside;
      EXPECT_FALSE(inside_guarded_call());
    }
    EXPECT_TRUE(inside_guarded_call());
    segv();
  };
  EXPECT_EQ(run_guarded(body), kAccessViolation);
}

}  // namespace
}  // namespace velkor::os
