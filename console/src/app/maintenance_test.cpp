/*
 * Runs run_storage_maintenance on a real store in a temporary folder, driven by an io_context on a
 * second thread. The main thread seeds rows, polls row counts until passes have pruned and purged,
 * and then cancels and waits on the task's future.
 */
#include "console/src/app/maintenance.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "store/message_log.h"
#include "testing/eventually.h"
#include "testing/scoped.h"

namespace velkor::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkor::test::eventually;

// Answers the integer in column 0 of the query's first row, or -1 when the statement cannot be
// prepared, yields no row or the column cannot be read.
std::int64_t count(store::Store& store, const std::string& sql) {
  return store.with_connection([&](store::Connection& db) -> std::int64_t {
    auto stmt = db.prepare(sql);
    if (!stmt || !stmt->step().value_or(false)) return -1;
    return stmt->column_int64(0).value_or(-1);
  });
}

// In gtest, ASSERT_TRUE inside a helper only returns from the helper, so a failed exec does not
// end the calling test.
void exec(store::Store& store, const std::string& sql) {
  ASSERT_TRUE(store.with_connection([&](store::Connection& db) { return db.exec(sql); }));
}

TEST(StorageMaintenance, PrunesAtOnceAndEveryPeriodUntilShutDown) {
  velkor::test::TempDir dir;
  const fs::path root = dir.path();
  // The clock is fixed, so the old row below lies exactly 40 × 86,400,000 ms before now_ms().
  core::ManualClock clock(1'700'000'000'000);
  auto opened = store::open_store(root / "velkor.db", clock);
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto db = *opened;

  // Three recent rows of one app and one row from 40 days ago; one expired key-value row and
  // one without expiry.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store::record_message(*db, {.bot_id = "B",
                                            .scene = "group",
                                            .target = "G",
                                            .app = "demo",
                                            .direction = "in",
                                            .status = "received"}));
  }
  exec(*db, "INSERT INTO message_log(ts, bot_id, app, direction, scene, target, status) VALUES (" +
                std::to_string(clock.now_ms() - 40LL * 86'400'000) +
                ", 'B', NULL, 'in', 'group', 'G', 'received');"
                "INSERT INTO app_kv VALUES ('demo', 'old', x'00', 1);"
                "INSERT INTO app_kv VALUES ('demo', 'keep', x'00', NULL);");

  boost::asio::io_context io;
  core::CancellationToken shutdown;
  // With these limits the 40-day-old row goes and the three 'demo' rows are cut to two, as the
  // counts below check.
  const store::RetentionPolicy policy{30, 100000, 2};
  auto task = boost::asio::co_spawn(io, run_storage_maintenance(db, policy, shutdown, 200ms),
                                    boost::asio::use_future);
  std::thread runner([&] { io.run(); });

  // The purge runs after the prune, so once app_kv drops from 2 rows to 1, the first pass's prune
  // is done too.
  EXPECT_TRUE(eventually([&] { return count(*db, "SELECT count(*) FROM app_kv") == 1; }));
  EXPECT_EQ(count(*db, "SELECT count(*) FROM message_log"), 2);  // the app's two newest
  EXPECT_EQ(count(*db, "SELECT count(*) FROM app_kv WHERE key = 'keep'"), 1);

  // This row appears after the first pass, so only a later tick, 200 ms on, can remove it.
  exec(*db, "INSERT INTO app_kv VALUES ('demo', 'later', x'00', 1);");
  EXPECT_TRUE(eventually([&] { return count(*db, "SELECT count(*) FROM app_kv") == 1; }));

  shutdown.cancel();
  EXPECT_EQ(task.wait_for(20s), std::future_status::ready);

  // io.run() returns once the coroutine has ended and no work is left, so the join does not hang.
  runner.join();
}

}  // namespace
}  // namespace velkor::console
