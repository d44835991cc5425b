#include "console/src/app/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

namespace velkor::console {
namespace {

// The pipe between the handler and the thread: [0] read by the thread, [1] written by the
// handler. A 0 byte (no signal has number 0) ends the thread.
int pipe_ends[2] = {-1, -1};

constexpr int kSignals[] = {SIGINT, SIGTERM};

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  const char number = static_cast<char>(signal);
  // A full pipe holds signals enough: one more adds nothing.
  (void)!::write(pipe_ends[1], &number, 1);
  errno = saved;
}

void set_handler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace

StopSignals::StopSignals() {
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    std::cerr << "无法监听停止信号" << std::endl;
    std::abort();
  }
  // The handler must never block: a signal that finds the pipe full is dropped.
  (void)::fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK);
  set_handler(on_stop_signal);
}

StopSignals::~StopSignals() {
  if (thread_.joinable()) {
    const char stop = 0;
    while (::write(pipe_ends[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  set_handler(SIG_DFL);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  pipe_ends[0] = pipe_ends[1] = -1;
}

void StopSignals::watch(std::function<void(int)> on_signal) {
  thread_ = std::thread([on_signal = std::move(on_signal)] {
    for (;;) {
      char number = 0;
      const ssize_t n = ::read(pipe_ends[0], &number, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || number == 0) return;
      on_signal(number);
    }
  });
}

}  // namespace velkor::console
