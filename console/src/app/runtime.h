// Every executor of the program, owned here and ended in one order: an io_context run by a few
// threads, a second one run by a thread of its own for the event path, a pool for blocking
// calls, the app requests' runtime ("velkor-ffi") and the pipeline's side-task pools.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/async/blocking_pool.h"

namespace velkor::host_calls {
class FfiRuntime;
}
namespace velkor::pipeline {
class SideTasks;
}

namespace velkor::console {

// The name of the event path's thread.
inline constexpr const char* kEventThreadName = "velkor-events";

class Runtime {
 public:
  Runtime(std::size_t threads, std::size_t blocking_threads);
  // Stops as stop() does.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // The gateway sessions and the event pipeline: a frame is read, parsed, handled by the
  // pipeline and handed to the dispatch thread all on this one thread, so that no step of an
  // event wakes another thread to take it on (on the shared threads above, every hand-over
  // between their handlers wakes an idle one, and the socket's readiness is handed from thread
  // to thread as well).
  boost::asio::any_io_executor event_executor() { return events_.get_executor(); }
  core::BlockingPool& blocking() { return blocking_; }
  // Where app requests run (make_app_requests, the admin routes' app work).
  const std::shared_ptr<host_calls::FfiRuntime>& app_requests() { return app_requests_; }
  // Where the pipeline's profile fetches and acknowledgements run.
  const std::shared_ptr<pipeline::SideTasks>& side_tasks() { return side_tasks_; }

  // Ends the threads, in this order: the pipeline's side tasks (those started run to their end),
  // the app requests' runtime (FfiRuntime::shutdown: requests in flight end, later ones are
  // refused), then the shared threads and the event thread (work still queued is dropped with
  // the io_contexts; the blocking pool's calls are waited for when the runtime goes).
  // Idempotent.
  void stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  // An io_context whose waiting and queued tasks can be ended ahead of its services: on its own
  // it ends them only in its destructor, after the io_context declared after it has gone.
  class Context : public boost::asio::io_context {
   public:
    using boost::asio::execution_context::shutdown;
    using boost::asio::io_context::io_context;
  };

  // Declared first so that it goes last: tasks destroyed with the io_contexts may still hold
  // work that refers to the pool.
  core::BlockingPool blocking_;
  Context io_;
  // Declared after io_, so that it goes first: the event path's tasks wait on the shared
  // runtime's work (its start and stop requests), not the other way round.
  Context events_{1};
  std::optional<WorkGuard> work_;
  std::optional<WorkGuard> events_work_;
  std::vector<std::thread> threads_;
  const std::shared_ptr<host_calls::FfiRuntime> app_requests_;
  const std::shared_ptr<pipeline::SideTasks> side_tasks_;
};

}  // namespace velkor::console
