// Tests of the blocking channel: order, capacity, disconnection, and that a receiver waiting
// (or about to wait) is always woken by a send or by the last sender going.
#include "core/async/blocking_channel.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"

namespace velkor::core {
namespace {

using namespace std::chrono_literals;

// Long enough to be reached only by a lost wake-up.
constexpr auto kLostWakeLimit = std::chrono::duration_cast<std::chrono::milliseconds>(
    test::kEventuallyLimit);

// Starts `body` on a thread and returns once that thread sleeps in a futex wait.
class WaitingThread {
 public:
  template <class Body>
  explicit WaitingThread(Body body)
      : thread_([this, body]() mutable {
          tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
          body();
          done_ = true;
        }) {
    EXPECT_TRUE(test::eventually(
        [&] { return done_ || (tid_ != 0 && test::blocking_syscall(tid_) == SYS_futex); }));
  }
  ~WaitingThread() { thread_.join(); }
  bool done() const { return done_; }

 private:
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(BlockingChannel, KeepsOrderRefusesWhenFullAndDrainsAfterLastSender) {
  auto [tx, rx] = make_blocking_channel<std::string>(2);
  EXPECT_EQ(tx.try_send("a"), SendResult::kSent);
  EXPECT_EQ(tx.try_send("b"), SendResult::kSent);
  EXPECT_EQ(tx.try_send("c"), SendResult::kFull);
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(tx.try_send("d"), SendResult::kSent);
  auto copy = tx;
  tx.reset();
  EXPECT_EQ(tx.try_send("x"), SendResult::kDisconnected);
  copy.reset();
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_EQ(rx.recv(), "d");
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<RecvDisconnected>(rx.recv_for(1ms)));
}

TEST(BlockingChannel, ZeroCapacityHoldsOneAndReceiverGoneRefusesSends) {
  auto [tx, rx] = make_blocking_channel<int>(0);
  EXPECT_EQ(tx.try_send(1), SendResult::kSent);
  EXPECT_EQ(tx.try_send(2), SendResult::kFull);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send(3), SendResult::kDisconnected);
}

TEST(BlockingChannel, RecvForTimesOutWhenEmptyAndStillWakesOnTheNextSend) {
  auto [tx, rx] = make_blocking_channel<int>(4);
  EXPECT_TRUE(std::holds_alternative<RecvTimeout>(rx.recv_for(1ms)));
  std::variant<int, RecvTimeout, RecvDisconnected> got = RecvTimeout{};
  {
    WaitingThread waiter([&] { got = rx.recv_for(kLostWakeLimit); });
    EXPECT_EQ(tx.try_send(7), SendResult::kSent);
  }
  ASSERT_TRUE(std::holds_alternative<int>(got));
  EXPECT_EQ(std::get<int>(got), 7);
}

TEST(BlockingChannel, WaitingReceiverWakesOnSendAndOnLastSenderGoing) {
  struct Case {
    const char* name;
    bool send;  // otherwise the last sender goes
  };
  for (const Case& c : {Case{"send", true}, Case{"last sender gone", false}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_blocking_channel<int>(4);
    auto copy = tx;
    std::variant<int, RecvTimeout, RecvDisconnected> got = RecvTimeout{};
    {
      WaitingThread waiter([&, &rx = rx] { got = rx.recv_for(kLostWakeLimit); });
      if (c.send) {
        EXPECT_EQ(copy.try_send(1), SendResult::kSent);
      } else {
        copy.reset();
        tx.reset();
      }
    }
    if (c.send) {
      ASSERT_TRUE(std::holds_alternative<int>(got));
    } else {
      EXPECT_TRUE(std::holds_alternative<RecvDisconnected>(got));
    }
  }
}

// Senders on several threads race a receiver that keeps going to sleep and waking: every item
// arrives, each sender's items in its order, and no recv waits out its limit (a lost wake-up).
TEST(BlockingChannel, NoWakeUpIsLostUnderRacingSenders) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 20000;
  auto [tx, rx] = make_blocking_channel<std::pair<int, int>>(64);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, tx = tx]() mutable {
      for (int i = 0; i < kPerSender;) {
        if (tx.try_send({s, i}) == SendResult::kSent) {
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  tx.reset();
  std::vector<int> next(kSenders, 0);
  int received = 0;
  bool timed_out = false;
  for (;;) {
    auto got = received % 3 == 0 ? rx.recv_for(kLostWakeLimit) : [&, &rx = rx]() {
      auto item = rx.recv();
      return item ? std::variant<std::pair<int, int>, RecvTimeout, RecvDisconnected>(*item)
                  : RecvDisconnected{};
    }();
    if (std::holds_alternative<RecvTimeout>(got)) {
      timed_out = true;
      break;
    }
    if (std::holds_alternative<RecvDisconnected>(got)) break;
    auto [s, i] = std::get<0>(got);
    ASSERT_EQ(i, next[s]) << "sender " << s;
    ++next[s];
    ++received;
  }
  for (auto& t : senders) t.join();
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(received, kSenders * kPerSender);
}

}  // namespace
}  // namespace velkor::core
