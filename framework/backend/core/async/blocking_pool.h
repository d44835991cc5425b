// A small thread pool for blocking calls (file system, SQLite, dlopen...) made from coroutines.
//
//   BlockingPool pool(2);
//   auto rows = co_await pool.run([&] { return store.query(...); });
//
// The call runs on a pool thread; the awaiting coroutine resumes on its own executor. An
// exception thrown by the call is rethrown in the awaiting coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace velkor::core {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}
  // Waits for the calls already started.
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F call) {
    using R = std::invoke_result_t<F&>;
    return boost::asio::co_spawn(
        pool_.get_executor(),
        [call = std::move(call)]() mutable -> boost::asio::awaitable<R> {
          if constexpr (std::is_void_v<R>) {
            call();
            co_return;
          } else {
            co_return call();
          }
        },
        boost::asio::use_awaitable);
  }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace velkor::core
