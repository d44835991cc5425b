// Helpers for tests of coroutine code: run a coroutine to its end on a private io_context.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velkor::test {

// Runs `task` on `io` with `threads` threads until it ends, leaving other work of `io` pending;
// fails loudly after `limit`. Rethrows what the task throws.
template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task, int threads = 1,
             std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  io.restart();
  std::optional<T> result;
  std::exception_ptr error;
  std::atomic<bool> done{false};
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) {
      error = e;
    } else {
      result.emplace(std::move(value));
    }
    done = true;
    io.stop();
  });
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run_for(limit); });
  io.run_for(limit);
  for (auto& t : extra) t.join();
  if (!done) throw std::runtime_error("coroutine did not end in time");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace velkor::test
