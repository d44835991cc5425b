/*
 * Tests of the test helpers themselves, each driven through the edge case it exists for.
 * LogCapture must restore the previous logger on an early fatal return and keep records from other
 * threads. ScopedEnv must restore a variable that was unset. TempDir must remove a folder that
 * cannot be read. eventually must respect a zero limit. blocking_syscall and Contender must tell
 * which lock a thread waits for.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include "testing/contender.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/scoped.h"

namespace velkor::test {
namespace {

using namespace std::chrono_literals;

// The logger installed now, left installed.
std::shared_ptr<log::Logger> current_logger() {
  // set_logger hands back the logger it replaces, so swapping in nullptr and straight back reads
  // the current one and leaves it installed.
  auto current = log::set_logger(nullptr);
  log::set_logger(current);
  return current;
}

// Keeps nothing; it serves only as a distinct pointer to compare against once the capture has
// ended.
struct NullLogger final : log::Logger {
  bool enabled(log::Level, std::string_view) const override { return false; }
  void log(const log::Record&) override {}
};

// A free function because ASSERT_* returns only from its own function, and EXPECT_FATAL_FAILURE's
// statement may not use the test's local variables.
void capture_then_fail_fatally() {
  LogCapture logs;
  log::info("t", "inside");
  // The capture's default level is kTrace, so "inside" was kept, the assertion fails and the
  // function returns early through LogCapture's destructor.
  ASSERT_TRUE(logs.records().empty()) << "stops the test here";
}

TEST(LogCapture, PutsThePreviousLoggerBackWhenAnAssertionEndsTheTestEarly) {
  const auto outer = std::make_shared<NullLogger>();
  ScopedLogger installed(outer);
  EXPECT_FATAL_FAILURE(capture_then_fail_fatally(), "stops the test here");
  EXPECT_EQ(current_logger(), outer);
}

TEST(LogCapture, KeepsRecordsOfItsLevelAndAboveFromEveryThread) {
  // With kWarn, the info record is refused by enabled, while the warn and error records are kept:
  // two in all.
  LogCapture logs(log::Level::kWarn);
  log::info("t", "dropped");
  std::thread([] { log::warn("t", "from a thread", {{"n", 7}}); }).join();
  log::error("t", "from the test");
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "from a thread");
  // field_of turns the integer 7 into its text "7".
  EXPECT_EQ(field_of(records[0], "n"), "7");
  EXPECT_EQ(field_of(records[0], "absent"), "<missing>");
  EXPECT_EQ(logs.with_message("from the test").size(), 1u);
  // The only record with this message is at error level, so filtering by kWarn leaves none.
  EXPECT_TRUE(logs.with_message("from the test", log::Level::kWarn).empty());
  EXPECT_EQ(logs.starting_with("from ").size(), 2u);
}

TEST(ScopedEnv, SetsOrUnsetsForTheScopeAndRestoresWhatWasThere) {
  const char* kName = "VELKOR_TESTING_SCOPED_ENV";
  const struct {
    const char* name;
    // nullopt stands for an unset variable; `before` is set by the outer scope, `during` by the
    // inner one.
    std::optional<std::string> before, during;
  } cases[] = {
      {"set over unset", std::nullopt, "v"},
      {"set over set", "old", "new"},
      {"unset over set", "old", std::nullopt},
      {"empty over unset", std::nullopt, ""},
  };
  auto read = [&]() -> std::optional<std::string> {
    const char* v = std::getenv(kName);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv outer(kName, c.before);
    {
      ScopedEnv inner(kName, c.during);
      EXPECT_EQ(read(), c.during);
      // set changes the value mid-scope, yet the end of the scope still restores what was there
      // before the scope began.
      inner.set("changed");
      EXPECT_EQ(read(), "changed");
    }
    EXPECT_EQ(read(), c.before);
  }
  // Once every outer scope has ended, the variable is unset again, as it was before the loop.
  EXPECT_EQ(read(), std::nullopt);
}

TEST(TempDir, IsRemovedWithItsContentsEvenWithoutPermissions) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    std::filesystem::create_directories(kept / "sub");
    std::ofstream(kept / "sub" / "f") << "x";
    // With no permissions the folder cannot be listed or entered, yet TempDir must still remove it
    // together with its subfolder.
    std::filesystem::permissions(kept, std::filesystem::perms::none);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(Eventually, ReturnsWhenTheConditionHoldsAndGivesUpAtTheLimit) {
  std::atomic<bool> flag = false;
  std::thread setter([&] { flag = true; });
  EXPECT_TRUE(eventually([&] { return flag.load(); }));
  setter.join();

  int checks = 0;
  const auto start = std::chrono::steady_clock::now();
  // The condition never holds, so the whole 50 ms runs out; more than one check shows that
  // eventually kept polling.
  EXPECT_FALSE(eventually([&] { return ++checks < 0; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_GT(checks, 1);

  checks = 0;
  EXPECT_TRUE(eventually([&] { return ++checks == 1; }, 0ms)) << "checked once with no time left";
}

TEST(BlockingSyscall, SeesAThreadWaitingOnAFutex) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<pid_t> waiter = 0;
  std::thread t([&] {
    waiter = ::gettid();
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return release; });
  });
  // A thread blocked in cv.wait sleeps in the futex call; polling covers the time before the
  // thread gets there.
  EXPECT_TRUE(eventually([&] { return waiter != 0 && blocking_syscall(waiter) == SYS_futex; }));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  cv.notify_all();
  t.join();
}

// A contender that is held up on its way by a lock of another thread (as by the logger's) is not
// yet waiting for the lock the test holds; it is once it waits there.
TEST(Contender, WaitsForTheHoldersLockNotForAnyOther) {
  std::mutex held;        // the lock the test holds
  std::mutex on_the_way;  // a lock another thread holds meanwhile
  held.lock();
  const pid_t holder = this_thread_tid();
  // other_holds makes sure on_the_way is taken before the contender starts, so the contender stops
  // there first.
  std::latch other_holds(1);
  std::latch let_go(1);
  std::atomic<pid_t> other = 0;
  std::thread other_thread([&] {
    const std::lock_guard lock(on_the_way);
    other = this_thread_tid();
    other_holds.count_down();
    let_go.wait();
  });
  other_holds.wait();

  Contender<int> call([&] {
    { const std::lock_guard passing(on_the_way); }
    const std::lock_guard lock(held);
    return 1;
  });
  ASSERT_TRUE(eventually([&] {
    return call.tid() != 0 && owner_of_awaited_mutex(call.tid()) == other;
  })) << "the call did not wait for the other thread's lock";
  // For the 100 ms the contender waits on the other thread's lock, so this must not count as a
  // wait for the holder's.
  EXPECT_FALSE(call.ended_or_waiting_for(holder, 100ms))
      << "a wait for another thread's lock counted as the wait for the holder's";

  // Once the other thread lets go, the contender passes on_the_way and blocks on `held`, which is
  // waiting but not ended.
  let_go.count_down();
  other_thread.join();
  EXPECT_TRUE(call.ended_or_waiting_for(holder));
  EXPECT_FALSE(call.ended());
  held.unlock();
  EXPECT_EQ(call.get(), 1);
}

}  // namespace
}  // namespace velkor::test
