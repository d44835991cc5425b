#include "core/async/continuing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/async/channel.h"

namespace velkor::core {
namespace {

namespace asio = boost::asio;

constexpr int kRounds = 300;

// Runs `io` on `n` threads for the life of the object.
class Threads {
 public:
  Threads(asio::io_context& io, int n) : io_(io), guard_(io.get_executor()) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Threads() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  asio::io_context& io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Which thread each step of a ping-pong between two coroutines ran on.
struct Steps {
  std::mutex mu;
  std::vector<std::thread::id> threads;
  void record() {
    std::lock_guard lock(mu);
    threads.push_back(std::this_thread::get_id());
  }
  int hops() {
    std::lock_guard lock(mu);
    int n = 0;
    // The first exchange starts wherever the spawns happened to run.
    for (std::size_t i = 3; i < threads.size(); ++i) n += threads[i] != threads[i - 1];
    return n;
  }
};

asio::awaitable<void> ping(Sender<int> out, Receiver<int> in, Steps& steps) {
  for (int i = 0; i < kRounds; ++i) {
    steps.record();
    (void)co_await out.send(i);
    auto got = co_await in.recv();
    if (!got || !*got) co_return;
  }
}

asio::awaitable<void> pong(Sender<int> out, Receiver<int> in, Steps& steps,
                           std::promise<void>& done) {
  for (;;) {
    auto got = co_await in.recv();
    if (!got || !*got) break;
    steps.record();
    (void)co_await out.send(**got);
  }
  done.set_value();
}

// A session on a strand hands items to a loop through a channel, and the loop answers through
// another one; each side only moves once the other has handed over. On the io_context's own
// executor every hand-over wakes another of its threads; on a continuing one the chain stays on
// the thread it is on.
TEST(Continuing, HandOversBetweenCoroutinesStayOnTheirThread) {
  asio::io_context io;
  const auto path = continuing(io.get_executor());
  auto [to_loop, loop_in] = make_channel<int>(path, 8);
  auto [to_session, session_in] = make_channel<int>(path, 8);
  Steps steps;
  std::promise<void> done;
  auto finished = done.get_future();
  {
    Threads threads(io, 4);
    asio::co_spawn(path, pong(std::move(to_session), std::move(loop_in), steps, done),
                   asio::detached);
    asio::co_spawn(asio::make_strand(path),
                   ping(std::move(to_loop), std::move(session_in), steps), asio::detached);
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  EXPECT_EQ(steps.threads.size(), 2u * kRounds);
  EXPECT_LE(steps.hops(), 2) << "hand-overs woke other threads";
}

// Work handed to a continuing executor from outside the io_context's threads is run by them.
TEST(Continuing, WorkFromOtherThreadsStillRuns) {
  asio::io_context io;
  const auto path = continuing(io.get_executor());
  Threads threads(io, 2);
  std::promise<std::thread::id> ran;
  asio::post(path, [&] { ran.set_value(std::this_thread::get_id()); });
  auto where = ran.get_future();
  ASSERT_EQ(where.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(where.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace velkor::core
