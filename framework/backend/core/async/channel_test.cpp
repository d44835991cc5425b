/*
 * Tests the bounded channel, each test on its own io_context: try_send errors, sends that park
 * until room appears or the receiver leaves, draining before the end, waking a parked receiver,
 * and per-producer order across threads. io.poll() runs only ready handlers, so a still-parked
 * coroutine leaves its result unset.
 */
#include "core/async/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <optional>

#include "core/async/async_test_support.h"

namespace velkor::core {
namespace {

namespace asio = boost::asio;

TEST(Channel, TrySendReportsFullThenClosed) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  // With capacity 2 and two items queued, the third send finds no room while the receiver is
  // alive, so kFull.
  EXPECT_EQ(try_send_error_text(full.error()), "no available capacity");

  EXPECT_EQ(rx.try_recv(), 1);
  // Taking one item frees one slot, so the retried value fits.
  EXPECT_TRUE(tx.try_send(3));

  { auto gone = std::move(rx); }
  // The moved-to receiver died at the brace above, so the channel is closed for senders.
  auto closed = tx.try_send(4);
  ASSERT_FALSE(closed);
  EXPECT_EQ(try_send_error_text(closed.error()), "channel closed");
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, WaitingSendResumesWhenRoomAppears) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 1);
  ASSERT_TRUE(tx.try_send(1));

  std::optional<bool> sent;
  asio::co_spawn(
      io, [&, tx = tx]() mutable -> asio::awaitable<void> { sent = (co_await tx.send(2)).value(); },
      asio::detached);
  io.poll();
  EXPECT_FALSE(sent.has_value()) << "a full channel must make the send wait";

  // Taking the item wakes the parked send; the next poll lets it retry and succeed.
  EXPECT_EQ(rx.try_recv(), 1);
  io.poll();
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(*sent);
  EXPECT_EQ(rx.try_recv(), 2);
}

TEST(Channel, WaitingSendEndsFalseWhenReceiverGoes) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 1);
  ASSERT_TRUE(tx.try_send(1));
  std::optional<bool> sent;
  asio::co_spawn(
      io, [&, tx = tx]() mutable -> asio::awaitable<void> { sent = (co_await tx.send(2)).value(); },
      asio::detached);
  io.poll();
  ASSERT_FALSE(sent.has_value());

  { auto gone = std::move(rx); }
  // The receiver's close wakes the parked send, which then sees receiver_gone and gives false.
  io.poll();
  ASSERT_TRUE(sent.has_value());
  EXPECT_FALSE(*sent);
}

TEST(Channel, ReceiverDrainsEverySentItemBeforeTheEnd) {
  // The last sender leaves while the buffer is full, so the end cannot be queued behind the
  // items; the receiver must still see all of them first.
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.try_send(i));
  { auto last = std::move(tx); }

  auto got = test::run_to_end(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> items;
    while (auto item = (co_await rx.recv()).value()) items.push_back(*item);
    co_return items;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, ParkedReceiverWakesWhenLastSenderLeaves) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 4);
  std::optional<std::optional<int>> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = (co_await rx.recv()).value(); }, asio::detached);
  io.poll();
  ASSERT_FALSE(got.has_value());
  // Two senders now exist; the end only comes once both are destroyed.
  auto copy = tx;
  { auto first = std::move(tx); }
  io.poll();
  EXPECT_FALSE(got.has_value()) << "one sender is still alive";
  { auto last = std::move(copy); }
  io.poll();
  ASSERT_TRUE(got.has_value());
  // The inner optional is empty: the parked receive got the end marker, not an item.
  EXPECT_FALSE(got->has_value());
}

TEST(Channel, ManyProducersOnSeveralThreadsKeepTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  asio::io_context io;
  // Capacity 8 against 8000 items makes producers park and be woken many times.
  auto [tx, rx] = make_channel<std::pair<int, int>>(io.get_executor(), 8);
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        io,
        [p, tx = tx]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < kItems; ++i) (void)co_await tx.send({p, i});
        },
        asio::detached);
  }
  { auto drop = std::move(tx); }

  // Only the coroutines' copies remain, so the stream ends once every producer finishes.
  auto next = test::run_to_end(
      io,
      [&]() -> asio::awaitable<std::map<int, int>> {
        std::map<int, int> expected;
        while (auto item = (co_await rx.recv()).value()) {
          auto [p, i] = *item;
          // expected[p] starts at 0, so each producer's items must arrive as 0, 1, 2 and so on.
          if (expected[p] != i) throw std::runtime_error("out of order");
          expected[p] = i + 1;
        }
        co_return expected;
      }(),
      /*threads=*/3);
  // Every counter reached kItems, so no item was lost.
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kItems);
}

}  // namespace
}  // namespace velkor::core
