/*
 * Tests recv on a broadcast receiver: values sent from another thread arrive in order until the
 * close ends the loop, and a receiver that fell behind gets one Lagged report, then the oldest
 * value still kept.
 */
#include "core/async/broadcast_recv.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>
#include <vector>

#include "core/async/async_test_support.h"

namespace velkor::core {
namespace {

namespace asio = boost::asio;

TEST(BroadcastRecv, WaitsForValuesFromAnotherThreadThenSeesTheClose) {
  asio::io_context io;
  Broadcast<int> tx(64);
  auto rx = tx.subscribe();
  std::thread sender([tx]() mutable {
    for (int i = 0; i < 50; ++i) {
      tx.send(i);
      std::this_thread::yield();
    }
  });
  auto got = test::run_to_end(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> values;
    for (;;) {
      auto got = co_await recv(rx);
      // A cancelled wait throws, which run_to_end rethrows, failing the test.
      if (!got) throw std::runtime_error("receive cancelled");
      auto& r = *got;
      if (std::holds_alternative<Closed>(r)) break;
      if (auto* v = std::get_if<int>(&r)) values.push_back(*v);
      // Closing only after all 50 values arrived means Closed can come only after every value.
      if (values.size() == 50) tx.close();
    }
    co_return values;
  }());
  sender.join();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

TEST(BroadcastRecv, ReportsLostValues) {
  asio::io_context io;
  Broadcast<int> tx(2);
  auto rx = tx.subscribe();
  for (int i = 0; i < 5; ++i) tx.send(i);
  // With capacity 2 and values 0 to 4 sent, only 3 and 4 are kept, so the first recv reports 0, 1
  // and 2 as skipped and the next one gives 3.
  auto first = test::run_to_end(io, recv(rx)).value();
  ASSERT_TRUE(std::holds_alternative<Lagged>(first));
  EXPECT_EQ(std::get<Lagged>(first).skipped, 3u);
  EXPECT_EQ(std::get<int>(test::run_to_end(io, recv(rx)).value()), 3);
}

}  // namespace
}  // namespace velkor::core
