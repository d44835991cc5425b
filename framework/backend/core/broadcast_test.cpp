#include "core/broadcast.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "testing/eventually.h"

namespace velkor::core {
namespace {

using namespace std::chrono_literals;

template <class T>
RecvResult<T> value(T v) {
  return RecvResult<T>(std::in_place_index<0>, std::move(v));
}

TEST(BroadcastTest, SendsOnlyToReceiversThatExist) {
  Broadcast<int> tx(4);
  EXPECT_EQ(tx.send(1), 0u);  // nobody listens: not kept for later subscribers
  auto first = tx.subscribe();
  EXPECT_EQ(first.try_recv(), RecvResult<int>(Empty{}));

  EXPECT_EQ(tx.send(2), 1u);
  auto second = tx.subscribe();  // starts after 2
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(first.try_recv(), value(2));
  EXPECT_EQ(first.try_recv(), value(3));
  EXPECT_EQ(second.try_recv(), value(3));
  EXPECT_EQ(second.try_recv(), RecvResult<int>(Empty{}));

  { auto gone = std::move(second); }
  EXPECT_EQ(tx.receiver_count(), 1u);
  EXPECT_EQ(tx.send(4), 1u);
}

TEST(BroadcastTest, ASlowReceiverIsToldHowManyItLostAndGoesOnFromTheOldest) {
  Broadcast<int> tx(4);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 1; i <= 10; ++i) {
    tx.send(i);
    EXPECT_EQ(fast.try_recv(), value(i));
  }
  EXPECT_EQ(slow.try_recv(), RecvResult<int>(Lagged{6}));
  for (int i = 7; i <= 10; ++i) EXPECT_EQ(slow.try_recv(), value(i));
  EXPECT_EQ(slow.try_recv(), RecvResult<int>(Empty{}));

  // Lagging again after reading some.
  for (int i = 11; i <= 16; ++i) tx.send(i);
  EXPECT_EQ(slow.try_recv(), RecvResult<int>(Lagged{2}));
  EXPECT_EQ(slow.try_recv(), value(13));
}

TEST(BroadcastTest, CloseLetsReceiversDrainThenReportsClosed) {
  Broadcast<std::string> tx(8);
  auto rx = tx.subscribe();
  tx.send("last");
  tx.close();
  EXPECT_EQ(tx.send("after"), 0u);
  EXPECT_EQ(rx.try_recv(), value(std::string("last")));
  EXPECT_EQ(rx.recv_for(1h), RecvResult<std::string>(Closed{}));
  EXPECT_EQ(tx.subscribe().try_recv(), RecvResult<std::string>(Closed{}));
}

TEST(BroadcastTest, DroppingTheLastSenderCloses) {
  std::optional<Broadcast<int>> tx(std::in_place, 2);
  auto rx = tx->subscribe();
  std::optional<Broadcast<int>> copy = *tx;
  tx.reset();
  EXPECT_EQ(copy->send(1), 1u);  // a copy still holds it open
  copy.reset();
  EXPECT_EQ(rx.try_recv(), value(1));
  EXPECT_EQ(rx.try_recv(), RecvResult<int>(Closed{}));
}

TEST(BroadcastTest, RecvForWaitsForAValueOrGivesUp) {
  Broadcast<int> tx(2);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.recv_for(1ms), RecvResult<int>(Empty{}));
  // The value goes out once the receiving thread waits for it (blocked on its futex).
  const pid_t receiver = ::gettid();
  std::thread sender([&] {
    EXPECT_TRUE(velkor::test::eventually(
        [&] { return velkor::test::blocking_syscall(receiver) == SYS_futex; }));
    tx.send(7);
  });
  EXPECT_EQ(rx.recv_for(60s), value(7));
  sender.join();
}

TEST(BroadcastTest, WakerFiresOnceAtTheNextSendOrClose) {
  Broadcast<int> tx(4);
  auto rx = tx.subscribe();
  std::atomic<int> calls = 0;
  auto count = [&] { ++calls; };

  rx.notify_when_ready(count);
  EXPECT_EQ(calls, 0);
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(calls, 1);  // one-shot

  rx.notify_when_ready(count);  // a value already waits: called at once
  EXPECT_EQ(calls, 2);

  rx.try_recv();
  rx.try_recv();
  rx.notify_when_ready(count);
  rx.cancel_notify();
  tx.send(3);
  EXPECT_EQ(calls, 2);

  rx.try_recv();
  rx.notify_when_ready(count);
  tx.close();
  EXPECT_EQ(calls, 3);

  // The waker may read straight away.
  Broadcast<int> tx2(4);
  auto rx2 = tx2.subscribe();
  std::optional<RecvResult<int>> seen;
  rx2.notify_when_ready([&] { seen = rx2.try_recv(); });
  tx2.send(9);
  EXPECT_EQ(seen, value(9));
}

// A value that counts the copies made of it.
struct Counted {
  explicit Counted(int v, std::shared_ptr<int> copies) : v(v), copies(std::move(copies)) {}
  Counted(const Counted& other) : v(other.v), copies(other.copies) { ++*copies; }
  Counted(Counted&&) = default;
  Counted& operator=(const Counted& other) {
    v = other.v;
    copies = other.copies;
    ++*copies;
    return *this;
  }
  Counted& operator=(Counted&&) = default;
  int v;
  std::shared_ptr<int> copies;
};

TEST(BroadcastTest, EveryReceiverButTheLastGetsACopyAndTheLastTheValueItself) {
  const auto copies = std::make_shared<int>(0);
  Broadcast<Counted> tx(4);
  auto first = tx.subscribe();
  auto second = tx.subscribe();
  auto read = [](BroadcastReceiver<Counted>& rx) {
    auto got = rx.try_recv();
    auto* counted = std::get_if<Counted>(&got);
    return counted != nullptr ? counted->v : -1;
  };

  tx.send(Counted(1, copies));
  EXPECT_EQ(read(second), 1);
  EXPECT_EQ(*copies, 1);
  EXPECT_EQ(read(first), 1);  // the last of the two: moved out
  EXPECT_EQ(*copies, 1);

  // A receiver that goes away before reading leaves the others with copies.
  tx.send(Counted(2, copies));
  { auto gone = std::move(second); }
  EXPECT_EQ(read(first), 2);
  EXPECT_EQ(*copies, 2);

  // A receiver alone is never handed a copy, also after lagging; a later subscriber is not
  // counted for what was sent before it.
  for (int i = 3; i <= 9; ++i) tx.send(Counted(i, copies));
  auto late = tx.subscribe();
  tx.send(Counted(10, copies));
  EXPECT_EQ(first.try_recv().index(), 1u);  // Lagged
  for (int i = 7; i <= 9; ++i) EXPECT_EQ(read(first), i);
  EXPECT_EQ(read(late), 10);
  EXPECT_EQ(*copies, 3);
  EXPECT_EQ(read(first), 10);
  EXPECT_EQ(*copies, 3);
  EXPECT_EQ(first.try_recv().index(), 2u);  // Empty
}

TEST(BroadcastTest, ConcurrentSendersAndReceiversSeeAnOrderedStream) {
  Broadcast<int> tx(64);
  auto rx = tx.subscribe();
  constexpr int kPerSender = 5000;
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s) {
    senders.emplace_back([&tx, s] {
      for (int i = 0; i < kPerSender; ++i) tx.send(s * kPerSender + i);
    });
  }
  // Each sender's values arrive in its own order; gaps only with a Lagged report.
  int last[2] = {-1, -1};
  std::uint64_t received = 0, skipped = 0;
  while (received + skipped < 2 * kPerSender) {
    auto got = rx.recv_for(60s);
    if (auto* v = std::get_if<int>(&got)) {
      const int s = *v / kPerSender;
      EXPECT_GT(*v, last[s]);
      last[s] = *v;
      ++received;
    } else if (auto* lag = std::get_if<Lagged>(&got)) {
      skipped += lag->skipped;
    } else {
      FAIL() << "unexpected result " << got.index();
    }
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(received + skipped, 2u * kPerSender);
}

}  // namespace
}  // namespace velkor::core
