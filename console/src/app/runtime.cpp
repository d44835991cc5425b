#include "console/src/app/runtime.h"

#include "host_calls/ffi_runtime.h"
#include "os/thread_name.h"
#include "os/thread_slice.h"
#include "pipeline/side_tasks.h"

namespace velkor::console {

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : blocking_(blocking_threads),
      work_(io_.get_executor()),
      events_work_(events_.get_executor()),
      app_requests_(std::make_shared<host_calls::FfiRuntime>()),
      side_tasks_(std::make_shared<pipeline::SideTasks>()) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  threads_.emplace_back([this] {
    os::set_current_thread_name(kEventThreadName);
    os::request_short_slice(os::kEventPathSlice);
    events_.run();
  });
}

Runtime::~Runtime() {
  stop();
  // The tasks still waiting or queued on either io_context end here, while the services of both
  // are still there: a task of the shared one may hold objects made on the event thread's (its
  // channels, through the framework's state), and the other way round. A blocking call that ends
  // meanwhile queues its caller's resumption after these sweeps, not during them.
  {
    const auto hold = blocking_.hold_resumptions();
    io_.shutdown();
    events_.shutdown();
  }
  // A blocking call still running resumes its caller through the io_context it came from: it
  // ends while both are there, and its resumption, queued meanwhile, is dropped like the rest.
  blocking_.finish();
  io_.shutdown();
  events_.shutdown();
}

void Runtime::stop() {
  side_tasks_->join();
  app_requests_->shutdown();
  work_.reset();
  events_work_.reset();
  io_.stop();
  events_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace velkor::console
