// The asynchronous runtime the framework's tasks run on: an io_context run by a few threads and
// a pool for blocking calls.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "core/async/blocking_pool.h"

namespace velkor::console {

class Runtime {
 public:
  Runtime(std::size_t threads, std::size_t blocking_threads);
  // Stops as stop() does.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  core::BlockingPool& blocking() { return blocking_; }

  // Ends the threads: work still queued is dropped with the io_context. Idempotent.
  void stop();

 private:
  // Declared first so that it goes last: tasks destroyed with the io_context may still hold
  // work that refers to the pool.
  core::BlockingPool blocking_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velkor::console
