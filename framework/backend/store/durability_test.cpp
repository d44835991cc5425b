// What survives a crash, and what waits for what: message-log rows committed before the process
// is killed are all there afterwards, and a statistics read never holds up a write.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <string>

#include "store/message_log.h"
#include "store/settings.h"
#include "testing/store_test_support.h"

namespace velkor::store {
namespace {

using test::inbound;
using test::query_column;
using test::TempDir;

// The child: writes a setting, then rows 0, 1, 2, ... and reports each number on `out` once
// record_message has returned for it. Never returns.
[[noreturn]] void write_until_killed(const std::filesystem::path& path, int out) {
  auto store = open_store(path);
  if (!store || !set_setting(**store, "written", "before the rows")) _exit(2);
  for (std::int64_t n = 0; n < 1'000'000; ++n) {
    if (!record_message(**store, inbound(n))) _exit(3);
    if (write(out, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(4);
  }
  _exit(5);
}

TEST(MessageLogDurability, EveryRowReportedWrittenSurvivesAKillOfTheProcess) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    write_until_killed(path, fds[1]);
  }
  close(fds[1]);

  // Read the child's reports until enough rows are in, then kill it mid-stream.
  std::int64_t reported = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reported < 500 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    if (poll(&p, 1, 100) <= 0) continue;
    std::int64_t n = 0;
    if (read(fds[0], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) break;
    reported = n;
  }
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
  // Reports still in the pipe are rows written too.
  for (std::int64_t n = 0; read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);) {
    reported = n;
  }
  close(fds[0]);
  ASSERT_GE(reported, 500);

  auto store = open_store(path);
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  EXPECT_EQ(get_setting(**store, "written"), "before the rows");
  const std::string upto = std::to_string(reported);
  EXPECT_EQ(query_column(**store,
                         "SELECT COUNT(DISTINCT target) FROM message_log WHERE "
                         "CAST(target AS INTEGER) <= " +
                             upto),
            std::to_string(reported + 1));
}

TEST(MessageLogDurability, WritesGoOnWhileAStatisticsReadIsUnderWay) {
  TempDir dir;
  auto opened = open_store(dir.path() / "velkor.db");
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  Store& store = **opened;
  ASSERT_TRUE(record_message(store, inbound(1)));
  // A read on the pool's own connection sees journalled rows once they are in the table.
  ASSERT_TRUE(store.apply_journalled_rows());

  std::latch reading(1);
  std::latch release(1);
  auto reader = std::async(std::launch::async, [&] {
    return store.with_read_connection([&](Connection& db) {
      auto stmt = db.prepare("SELECT COUNT(*) FROM message_log");
      const bool stepped = stmt && stmt->step().value_or(false);
      reading.count_down();
      release.wait();  // the read stays open, its snapshot held
      return stepped ? stmt->column_int64(0).value_or(-1) : -1;
    });
  });
  reading.wait();
  auto writer = std::async(std::launch::async, [&] {
    return record_message(store, inbound(2)).has_value() && set_setting(store, "k", "v");
  });
  const auto status = writer.wait_for(std::chrono::seconds(20));
  release.count_down();
  ASSERT_EQ(status, std::future_status::ready) << "the writes waited for the read";
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(reader.get(), 1);  // the read saw the log as it was when it began

  // A read that begins after a write sees it.
  auto stats = query_message_stats(store, 0, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(stats.has_value());
  ASSERT_EQ(stats->per_bot.size(), 1u);
  EXPECT_EQ(stats->per_bot[0].count, 2);
}

}  // namespace
}  // namespace velkor::store
