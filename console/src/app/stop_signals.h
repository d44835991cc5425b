// The program's stop signals (SIGINT, SIGTERM), handed to a thread of its own. The thread needs
// no executor, so a signal is acted on in every phase of the exit, after the runtime has
// stopped too.
#pragma once

#include <functional>
#include <thread>

namespace velkor::console {

// One per process.
class StopSignals {
 public:
  // Takes the signals from here on: each one is kept until watch() hands it on. The signal
  // handler only writes the signal's number to a pipe (async-signal-safe); a program started
  // by exec gets the default handling back.
  StopSignals();
  // Ends the thread (a call of on_signal under way ends first), then gives the signals their
  // default handling back.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Starts the thread, which calls `on_signal` with each signal's number, in order, those kept
  // before the call first. Once only.
  void watch(std::function<void(int)> on_signal);

 private:
  std::thread thread_;
};

}  // namespace velkor::console
