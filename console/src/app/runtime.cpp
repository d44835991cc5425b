#include "console/src/app/runtime.h"

#include "os/thread_name.h"

namespace velkor::console {

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : blocking_(blocking_threads), work_(io_.get_executor()), events_work_(events_.get_executor()) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  threads_.emplace_back([this] {
    os::set_current_thread_name(kEventThreadName);
    events_.run();
  });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  events_work_.reset();
  io_.stop();
  events_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace velkor::console
