#include "os/fault_guard.h"

#include <cxxabi.h>
#include <setjmp.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace velkor::os {
namespace {

constexpr std::array<int, 4> kSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// One guarded call in progress on this thread; linked to the one it is nested in.
struct Frame {
  sigjmp_buf jump;
  volatile std::uint32_t code = 0;
};

// Plain thread-locals of trivial type: read from the signal handler.
// initial-exec: no lazy allocation of the slot inside the handler.
__attribute__((tls_model("initial-exec"))) thread_local Frame* t_frame = nullptr;

struct sigaction g_previous[kSignals.size()];

std::uint32_t code_for(int sig) {
  switch (sig) {
    case SIGFPE:
      return kIntegerDivideByZero;
    case SIGILL:
      return kIllegalInstruction;
    default:
      return kAccessViolation;
  }
}

void on_fault(int sig, siginfo_t* info, void* context) {
  if (Frame* frame = t_frame) {
    frame->code = code_for(sig);
    // The jump does not restore the signal mask (saving it would cost a system call on every
    // guarded call): put back the mask the thread had when it faulted, which unblocks the
    // signal being handled, as returning from the handler would.
    pthread_sigmask(SIG_SETMASK, &static_cast<ucontext_t*>(context)->uc_sigmask, nullptr);
    siglongjmp(frame->jump, 1);
  }
  // Not ours: hand the fault to whoever handled it before, or let it end the process.
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] != sig) continue;
    const struct sigaction& prev = g_previous[i];
    if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
      prev.sa_sigaction(sig, info, context);
      return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
      prev.sa_handler(sig);
      return;
    }
  }
  // Default action: restore it; the faulting instruction runs again (or the re-raised signal
  // is delivered once this handler returns) and ends the process with the usual report.
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      sigaction(kSignals[i], &action, &g_previous[i]);
    }
  });
}

// A signal stack for this thread, so that a fault caused by a stack overflow can still be
// handled. Removed when the thread ends.
class AltStack {
 public:
  AltStack() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
      return;  // the thread already has one
    }
    size_ = 64 * 1024;
    if (static_cast<std::size_t>(SIGSTKSZ) > size_) size_ = SIGSTKSZ;
    memory_ = std::malloc(size_);
    if (memory_ == nullptr) return;
    stack_t mine{};
    mine.ss_sp = memory_;
    mine.ss_size = size_;
    if (sigaltstack(&mine, nullptr) != 0) {
      std::free(memory_);
      memory_ = nullptr;
    }
  }
  ~AltStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(memory_);
  }
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

void ensure_thread_ready() {
  install_handlers();
  thread_local AltStack alt_stack;
  (void)alt_stack;
}

// Kept apart from run_guarded so that no object with a destructor lives in the frame that
// sigsetjmp saves.
std::uint32_t call_with_catch(void (*fn)(void*), void* arg) {
  try {
    fn(arg);
    return 0;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (...) {
    return kCxxException;
  }
}

}  // namespace

std::uint32_t run_guarded(void (*fn)(void*), void* arg) noexcept {
  ensure_thread_ready();
  Frame frame;
  Frame* const outer = t_frame;
  if (sigsetjmp(frame.jump, 0) == 0) {
    t_frame = &frame;
    const std::uint32_t code = call_with_catch(fn, arg);
    t_frame = outer;
    return code;
  }
  t_frame = outer;
  return frame.code;
}

OutsideGuard::OutsideGuard() noexcept : saved_(t_frame) { t_frame = nullptr; }

OutsideGuard::~OutsideGuard() { t_frame = static_cast<Frame*>(saved_); }

bool inside_guarded_call() noexcept { return t_frame != nullptr; }

}  // namespace velkor::os
