// Closing a store that others still hold: the database file alone then holds every row reported
// written, the store's threads are gone, and every later call gets the closed error at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/message_log.h"
#include "store/row_journal.h"
#include "store/settings.h"
#include "store/store.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/store_test_support.h"
#include "testing/threads_test_support.h"

namespace velkor::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::count_in_file_alone;
using test::inbound;
using test::TempDir;

std::shared_ptr<Store> open(const fs::path& path) {
  auto opened = open_store(path);
  EXPECT_TRUE(opened) << opened.error().to_string();
  return opened ? *opened : nullptr;
}

// What the database folder holds beside the database file: "<name>:<size>" for each other
// file, in name order.
std::string side_files(const fs::path& db) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(db.parent_path())) {
    if (entry.path() == db) continue;
    found.push_back(entry.path().filename().string() + ":" +
                    std::to_string(entry.is_regular_file() ? entry.file_size() : 0));
  }
  std::sort(found.begin(), found.end());
  std::string out;
  for (const auto& name : found) out += (out.empty() ? "" : " ") + name;
  return out;
}

// A side file's entry without its size, for a WAL that may stay behind empty.
bool only_an_empty_log_beside(const std::string& side) {
  return side.empty() || side == "velkor.db-wal:0" || side == "velkor.db-shm:32768 velkor.db-wal:0";
}

TEST(StoreClose, TheDatabaseFileAloneHoldsEveryRowWhileOthersStillHoldTheStore) {
  TempDir dir;
  TempDir scratch;
  const auto path = dir.path() / "velkor.db";
  auto store = open(path);
  ASSERT_TRUE(store);
  // Held as an app's request context holds it, for the rest of the test.
  const std::shared_ptr<Store> kept = store;
  ASSERT_TRUE(set_setting(*store, "k", "v"));
  constexpr int kRows = 300;
  for (int n = 1; n <= kRows; ++n) ASSERT_TRUE(record_message(*store, inbound(n)));
  ASSERT_FALSE(list_journal_files(path).empty()) << "the rows were expected still journalled";
  ASSERT_EQ(test::threads_named("velkor-msglog"), 1);

  store->close();

  EXPECT_TRUE(only_an_empty_log_beside(side_files(path))) << side_files(path);
  EXPECT_EQ(count_in_file_alone(path, scratch.path(), "SELECT COUNT(*) FROM message_log"), kRows);
  EXPECT_EQ(count_in_file_alone(path, scratch.path(), "SELECT COUNT(*) FROM framework_config"), 1);
  EXPECT_EQ(test::threads_named("velkor-msglog"), 0);
  // A second close, and the last reference going, change nothing.
  store->close();
  store.reset();
  EXPECT_EQ(count_in_file_alone(path, scratch.path(), "SELECT COUNT(*) FROM message_log"), kRows);
  auto reopened = open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(test::query_column(*reopened, "SELECT COUNT(*) FROM message_log"),
            std::to_string(kRows));
}

// Every call after close: the closed error, at once, without fn running and without writing.
TEST(StoreClose, EveryCallAfterCloseGetsTheClosedError) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  auto store = open(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(record_message(*store, inbound(1)));
  store->close();

  std::atomic<int> ran{0};
  auto count_run = [&](Connection&) -> std::expected<int, StoreError> { return ++ran; };
  struct Case {
    const char* name;
    std::function<std::expected<void, StoreError>()> call;
  };
  auto as_void = [](auto result) -> std::expected<void, StoreError> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"with_connection", [&] { return as_void(store->with_connection(count_run)); }},
      {"with_log_connection", [&] { return as_void(store->with_log_connection(count_run)); }},
      {"with_read_connection", [&] { return as_void(store->with_read_connection(count_run)); }},
      {"append_log_row",
       [&] {
         const LogRow row{.record = {.bot_id = "bot", .direction = "in", .target = "t"}};
         return store->append_log_row(view_of(row));
       }},
      {"apply_journalled_rows", [&] { return store->apply_journalled_rows(); }},
      {"record_message", [&] { return record_message(*store, inbound(2)); }},
      {"apply_audit_result",
       [&] {
         auto entry = inbound(3);
         entry.audit_id = "a1";
         return as_void(apply_audit_result(*store, entry, true));
       }},
      {"set_setting", [&] { return set_setting(*store, "k", "v"); }},
      {"read_setting", [&] { return as_void(read_setting(*store, "k")); }},
      {"list_settings", [&] { return as_void(list_settings(*store, "")); }},
      {"purge_expired_kv", [&] { return as_void(purge_expired_kv(*store)); }},
      {"delete_app_kv", [&] { return as_void(delete_app_kv(*store, "n", "k")); }},
      {"prune_message_log", [&] { return as_void(prune_message_log(*store, {})); }},
      {"query_message_stats", [&] { return as_void(query_message_stats(*store, 0, 1)); }},
      {"query_recent_events", [&] { return as_void(query_recent_events(*store, {})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = c.call();
    ASSERT_FALSE(result.has_value()) << "the call succeeded on a closed store";
    EXPECT_EQ(result.error().kind, StoreError::Kind::kClosed) << result.error().to_string();
    EXPECT_EQ(result.error().to_string(), "存储错误: 数据库已关闭");
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(get_setting(*store, "k"), std::nullopt);
  EXPECT_TRUE(list_journal_files(path).empty());
}

// A reader waiting for a free connection when the store closes gets the closed error at once,
// while the close itself waits for the readers in use to come back.
TEST(StoreClose, AReaderWaitingForAConnectionIsAnsweredWhileTheCloseWaitsForTheOthers) {
  TempDir dir;
  auto store = open(dir.path() / "velkor.db");
  ASSERT_TRUE(store);
  std::latch reading(kReadConnections);
  std::latch release(1);
  std::vector<std::future<bool>> holders;
  for (int n = 0; n < kReadConnections; ++n) {
    holders.push_back(std::async(std::launch::async, [&] {
      return store
          ->with_read_connection([&](Connection&) -> std::expected<void, StoreError> {
            reading.count_down();
            release.wait();
            return {};
          })
          .has_value();
    }));
  }
  reading.wait();
  auto waiting = std::async(std::launch::async, [&] {
    return store->with_read_connection(
        [](Connection&) -> std::expected<int, StoreError> { return 1; });
  });
  auto closing = std::async(std::launch::async, [&] { store->close(); });

  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "the waiting reader was held";
  const auto answer = waiting.get();
  ASSERT_FALSE(answer.has_value()) << "a reader was handed out during the close";
  EXPECT_EQ(answer.error().kind, StoreError::Kind::kClosed);
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout)
      << "the close ended while readers were still in use";

  release.count_down();
  for (auto& holder : holders) EXPECT_TRUE(holder.get());
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready) << "the close never ended";
}

// Threads write, read and close all at once: every call either does its work or gets the closed
// error, and every row reported written is in the database file alone afterwards.
TEST(StoreClose, CallsFromOtherThreadsDuringTheCloseEndCleanlyAndLoseNoRow) {
  TempDir dir;
  TempDir scratch;
  const auto path = dir.path() / "velkor.db";
  auto store = open(path);
  ASSERT_TRUE(store);
  constexpr int kWriters = 4;
  std::atomic<std::int64_t> written{0};
  std::atomic<int> other_errors{0};
  std::atomic<int> finished{0};
  auto note = [&](const auto& result) {
    if (!result && result.error().kind != StoreError::Kind::kClosed) ++other_errors;
    return result.has_value();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (std::int64_t n = 0;; ++n) {
        if (!note(record_message(*store, inbound(n)))) break;
        ++written;
        if (n % 50 == 0) {
          const bool open = t % 2 == 0 ? note(set_setting(*store, "k", std::to_string(n)))
                                       : note(query_message_stats(*store, 0, INT64_MAX));
          if (!open) break;
        }
      }
      ++finished;
    });
  }
  ASSERT_TRUE(test::eventually([&] { return written.load() >= 2000; }, 20s)) << written.load();
  // Two closes at once: both return once the store is closed.
  auto other_close = std::async(std::launch::async, [&] { store->close(); });
  store->close();
  ASSERT_EQ(other_close.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(test::eventually([&] { return finished.load() == kWriters; }, 20s))
      << finished.load() << " of " << kWriters << " threads saw the close";
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(other_errors.load(), 0);
  EXPECT_TRUE(only_an_empty_log_beside(side_files(path))) << side_files(path);
  EXPECT_EQ(count_in_file_alone(path, scratch.path(), "SELECT COUNT(*) FROM message_log"),
            written.load());
}

// Another connection holds the write lock through the close: the close waits for it
// kCloseLockWait at most, in all (a use of the store already waiting for it stops waiting
// then too), and says at WARN what it leaves beside the database file; the next open, the lock
// gone, puts every row in.
TEST(StoreClose, ACloseThatCannotHaveTheWriteLockEndsInBoundedTimeAndSaysWhatItLeft) {
  TempDir dir;
  TempDir scratch;
  const auto path = dir.path() / "velkor.db";
  auto store = open(path);
  ASSERT_TRUE(store);
  test::LogCapture logs(log::Level::kWarn);
  constexpr int kRows = 50;
  std::optional<test::WriteLockHolder> holder;
  {
    ASSERT_TRUE(set_setting(*store, "k", "v"));  // a commit in the log
    holder.emplace(path);
    ASSERT_TRUE(holder->held()) << holder->error();
    for (int n = 1; n <= kRows; ++n) ASSERT_TRUE(record_message(*store, inbound(n)));
  }
  // A write already waiting for the lock when the close begins.
  auto waiting = std::async(std::launch::async, [&] { return set_setting(*store, "k", "w"); });

  const auto started = std::chrono::steady_clock::now();
  auto closing = std::async(std::launch::async, [&] { store->close(); });
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready) << "the close never ended";
  const auto took = std::chrono::steady_clock::now() - started;
  // One of SQLite's own busy waits (5 s) is more than the close is allowed in all.
  EXPECT_LT(took, kCloseLockWait + 2500ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took) << " to close";
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(waiting.get()) << "a write went in past another connection's lock";
  EXPECT_TRUE(store->close_within(0s)) << "a close_within once the store is closed";

  const auto warned = logs.starting_with("关闭数据库时留下了");
  ASSERT_EQ(warned.size(), 1u) << logs.records().size() << " warnings";
  EXPECT_EQ(warned[0].level, log::Level::kWarn);
  EXPECT_EQ(warned[0].message,
            "关闭数据库时留下了消息日志暂存文件中的 50 条记录、未清空的预写日志（WAL），"
            "下次打开时恢复");

  holder.reset();
  store.reset();
  auto reopened = open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(test::query_column(*reopened, "SELECT COUNT(*) FROM message_log"),
            std::to_string(kRows));
  reopened->close();
  EXPECT_EQ(count_in_file_alone(path, scratch.path(), "SELECT COUNT(*) FROM message_log"), kRows);
}

// Another connection checkpointing through the close (waiting for a writer meanwhile): the
// close's own checkpoint cannot run at all, and its WARN gives no count of the log's frames,
// which it never saw.
TEST(StoreClose, ACloseWhoseCheckpointCannotRunGivesNoCountOfTheFramesLeft) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  auto store = open(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(set_setting(*store, "k", "v"));  // a commit in the log
  test::LogCapture logs(log::Level::kWarn);
  const test::WriteLockHolder writer(path);
  ASSERT_TRUE(writer.held()) << writer.error();
  // The other checkpoint holds the checkpoint lock while its busy handler waits, until released
  // (or 20 s have passed).
  struct OtherCheckpoint {
    sqlite3* db = nullptr;
    std::atomic<bool> waiting{false};
    std::atomic<bool> released{false};
    std::thread thread;
    ~OtherCheckpoint() {
      released = true;
      if (thread.joinable()) thread.join();
      sqlite3_close_v2(db);
    }
  } other;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other.db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // A read first: a connection checkpoints only a log it has opened.
  ASSERT_EQ(sqlite3_exec(other.db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_busy_handler(
      other.db,
      [](void* arg, int) {
        auto& self = *static_cast<OtherCheckpoint*>(arg);
        self.waiting = true;
        (void)test::eventually([&] { return self.released.load(); }, 20s);
        return 0;
      },
      &other);
  other.thread = std::thread([&] {
    (void)sqlite3_wal_checkpoint_v2(other.db, "main", SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
  });
  ASSERT_TRUE(test::eventually([&] { return other.waiting.load(); }, 20s))
      << "the other checkpoint never waited";

  store->close();
  const auto warned = logs.starting_with("关闭数据库时留下了");
  ASSERT_EQ(warned.size(), 1u) << logs.records().size() << " warnings";
  EXPECT_EQ(test::field_of(warned[0], "wal_emptied"), "false");
  EXPECT_EQ(test::field_of(warned[0], "wal_frames_not_copied"), "<missing>");
}

// A close_within (the exit at once) while a close waits for another connection's lock makes
// that close stop waiting now: it ends within the shorter wait, and says what it left.
TEST(StoreClose, ACloseWithinCutsShortTheLockWaitOfACloseUnderWay) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  auto store = open(path);
  ASSERT_TRUE(store);
  test::LogCapture logs(log::Level::kWarn);
  const test::WriteLockHolder holder(path);
  ASSERT_TRUE(holder.held()) << holder.error();
  int recorded = 0;
  const auto record_one = [&] { return record_message(*store, inbound(++recorded)).has_value(); };
  ASSERT_TRUE(record_one());
  auto closing = std::async(std::launch::async, [&] { store->close(); });
  // Rows are journalled until the close has begun.
  ASSERT_TRUE(test::eventually([&] { return !record_one(); }, 20s)) << "the close never began";
  --recorded;
  EXPECT_TRUE(store->close_within(kCloseLockWait - 500ms))
      << "the close under way waited for the lock its full time";
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready) << "the close never ended";
  const auto warned = logs.starting_with("关闭数据库时留下了");
  ASSERT_EQ(warned.size(), 1u) << logs.records().size() << " warnings";
  EXPECT_EQ(warned[0].message, "关闭数据库时留下了消息日志暂存文件中的 " +
                                   std::to_string(recorded) +
                                   " 条记录、未清空的预写日志（WAL），下次打开时恢复");
}

// close_within waits for a close running on another thread only as long as it was given (the
// exit at once cannot wait for it), says at WARN that the database file may lack what is left
// beside it, and once the store is closed returns at once.
TEST(StoreClose, ACloseWithinGivesUpOnACloseStillRunning) {
  TempDir dir;
  auto store = open(dir.path() / "velkor.db");
  ASSERT_TRUE(store);
  test::LogCapture logs(log::Level::kWarn);
  std::latch reading(1);
  std::latch release(1);
  auto reader = std::async(std::launch::async, [&] {
    return store->with_read_connection([&](Connection&) -> std::expected<void, StoreError> {
      reading.count_down();
      release.wait();
      return {};
    });
  });
  reading.wait();
  auto closing = std::async(std::launch::async, [&] { store->close(); });
  // The close hands out no reader once it waits for the one in use.
  auto read_one = [&] {
    return store->with_read_connection(
        [](Connection&) -> std::expected<int, StoreError> { return 1; });
  };
  ASSERT_TRUE(test::eventually([&] { return !read_one().has_value(); }, 20s));
  EXPECT_FALSE(store->close_within(200ms)) << "the running close was over";
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(logs.starting_with("关闭数据库未在时限内结束").size(), 1u)
      << logs.records().size() << " warnings";
  release.count_down();
  EXPECT_TRUE(reader.get());
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready) << "the close never ended";
  EXPECT_TRUE(store->close_within(0s));
}

}  // namespace
}  // namespace velkor::store
