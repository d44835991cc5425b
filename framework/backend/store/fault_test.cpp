// The store under faults of the disk and the process: a database that may not grow (SQLite's
// page-count limit standing in for a full disk), a full disk under the message log's row
// journal, something another account planted at a journal file's name, and a writer killed
// with SIGKILL at random points. None may corrupt the file or lose a row that was committed or
// journalled.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "core/clock.h"
#include "store/message_log.h"
#include "store/row_journal.h"
#include "store/settings.h"
#include "store/store.h"
#include "store/store_journal.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/store_test_support.h"

namespace velkor::store {
namespace {

using test::NoFileMayGrow;
using test::query_column;
using test::TempDir;

MessageLogEntry inbound(int n) {
  return {.bot_id = "b1",
          .scene = "group",
          .target = "g" + std::to_string(n),
          .detail = "GROUP_AT_MESSAGE_CREATE",
          .direction = kDirectionIn,
          .status = kStatusReceived};
}

std::expected<void, StoreError> set_kv(Store& store, const std::string& key,
                                       const std::string& value) {
  return store.with_connection([&](Connection& db) -> std::expected<void, StoreError> {
    auto stmt = db.prepare(
        "INSERT INTO app_kv(namespace,key,value,expires_at) VALUES('app',?1,?2,NULL) "
        "ON CONFLICT(namespace,key) DO UPDATE SET value=excluded.value");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_text(1, key); !r) return r;
    if (auto r = stmt->bind_blob(
            2, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
        !r)
      return r;
    return stmt->run();
  });
}

std::string integrity(Store& store) { return query_column(store, "PRAGMA integrity_check"); }

void limit_pages(Store& store, const std::string& pages) {
  ASSERT_TRUE(store.with_connection(
      [&](Connection& db) { return db.exec("PRAGMA max_page_count = " + pages); }));
}

// A full database fails settings and key-value writes clearly; message-log rows wait in the
// row journal meanwhile and go into the table, each once, when space returns.
TEST(StoreFaults, FullDiskFailsEachWriteClearlyAndTheStoreRecoversWhenSpaceReturns) {
  TempDir dir;
  auto opened = open_store(dir.path() / "velkor.db");
  ASSERT_TRUE(opened) << opened.error().to_string();
  Store& store = **opened;
  ASSERT_TRUE(set_setting(store, "ui.theme", "dark"));
  ASSERT_TRUE(set_kv(store, "kept", "v"));
  ASSERT_TRUE(record_message(store, inbound(0)));

  // The file may not grow past what it holds now plus a few pages.
  const std::string used = query_column(store, "PRAGMA page_count");
  limit_pages(store, std::to_string(std::stoll(used) + 4));

  const std::string big(64 * 1024, 'x');
  struct Write {
    const char* name;
    std::function<std::expected<void, StoreError>(int)> run;
  } writes[] = {
      {"setting", [&](int n) { return set_setting(store, "big." + std::to_string(n), big); }},
      {"key-value", [&](int n) { return set_kv(store, "big" + std::to_string(n), big); }},
  };
  for (const auto& write : writes) {
    SCOPED_TRACE(write.name);
    std::expected<void, StoreError> last;
    for (int n = 1; n <= 10000 && last; ++n) last = write.run(n);
    ASSERT_FALSE(last) << "the limit was never reached";
    EXPECT_EQ(last.error().kind, StoreError::Kind::kSqlite);
    EXPECT_EQ(last.error().to_string(), "存储错误: database or disk is full");
  }
  constexpr int kRows = 2000;
  for (int n = 1; n <= kRows; ++n) ASSERT_TRUE(record_message(store, inbound(n))) << n;
  const auto rows_in_table = [&] {
    return std::stoi(query_column(store, "SELECT COUNT(DISTINCT target) FROM message_log"));
  };
  EXPECT_LT(rows_in_table(), kRows + 1) << "the rows did not wait for space";

  EXPECT_EQ(integrity(store), "ok");
  EXPECT_EQ(get_setting(store, "ui.theme"), "dark");
  EXPECT_EQ(query_column(store, "SELECT CAST(value AS TEXT) FROM app_kv WHERE key = 'kept'"), "v");

  // Space returns: the same store writes again, without a restart.
  limit_pages(store, "1073741823");
  EXPECT_TRUE(set_setting(store, "after", big));
  EXPECT_TRUE(set_kv(store, "after", big));
  EXPECT_TRUE(record_message(store, inbound(99999)));
  EXPECT_TRUE(velkor::test::eventually([&] { return rows_in_table() == kRows + 2; }));
  EXPECT_EQ(query_column(store, "SELECT COUNT(*) FROM message_log"), std::to_string(kRows + 2));
  EXPECT_EQ(integrity(store), "ok");
}

// A write the system refuses under the row journal (no room to grow, as on a full disk): the
// row fails with the system's reason and nothing of it stays; the log goes on once room returns.
TEST(StoreFaults, AFullDiskUnderTheRowJournalFailsTheRowClearly) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  auto opened = open_store(path);
  ASSERT_TRUE(opened) << opened.error().to_string();
  {
    NoFileMayGrow full;
    ASSERT_TRUE(full.active());
    auto failed = record_message(**opened, inbound(1));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "存储错误: 消息日志写入失败: File too large");
  }
  ASSERT_TRUE(record_message(**opened, inbound(2)));
  opened->reset();
  auto reopened = open_store(path);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(query_column(**reopened, "SELECT id || ':' || target FROM message_log"), "1:g2");
}

// Another account that could once write into the database's folder plants something at the
// name of the next journal file: the journal passes over that name, saying which and why once,
// the row goes into the next file, and nothing of it reaches what was planted.
TEST(StoreFaults, SomethingPlantedAtTheJournalsNameIsPassedOverAndNothingReachesIt) {
  for (const auto kind : velkor::test::PlantedAtName::kAll) {
    TempDir dir;
    const auto path = dir.path() / "db" / "velkor.db";
    std::filesystem::create_directories(dir.path() / "db");
    std::filesystem::create_directories(dir.path() / "outside");
    ASSERT_TRUE(open_store(path));
    const velkor::test::PlantedAtName planted(kind, journal_file_path(path, 1),
                                              dir.path() / "outside");
    SCOPED_TRACE(planted.label());
    {
      velkor::test::LogCapture logs(log::Level::kWarn);
      auto opened = open_store(path);
      ASSERT_TRUE(opened) << opened.error().to_string();
      auto recorded = record_message(**opened, inbound(1));
      ASSERT_TRUE(recorded) << recorded.error().to_string();
      const bool link = kind == velkor::test::PlantedAtName::Kind::kLinkToFile ||
                        kind == velkor::test::PlantedAtName::Kind::kLinkToFolder;
      const auto passed =
          logs.with_message("消息日志暂存文件无法创建，改用下一个编号", log::Level::kError);
      ASSERT_EQ(passed.size(), 1u) << logs.records().size() << " records in all";
      EXPECT_EQ(velkor::test::field_of(passed[0], "error"),
                "存储错误: 无法创建消息日志暂存文件 " + journal_file_path(path, 1).string() + ": " +
                    (link ? "是符号链接，不跟随" : "不是普通文件"));
    }
    EXPECT_EQ(planted.reached(), "");
    auto reopened = open_store(path);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ(query_column(**reopened, "SELECT id || ':' || target FROM message_log"), "1:g1");
  }
}

// A folder at the first journal file's name (the name every run starts from after a clean
// close): every row of every run is recorded, and each run says once that it passed the name.
TEST(StoreFaults, AFolderAtTheFirstJournalFilesNameLosesNoRow) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  ASSERT_TRUE(open_store(path));
  const auto folder = journal_file_path(path, 1);
  std::filesystem::create_directory(folder);
  velkor::test::write_file(folder / "inside", "x");
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    velkor::test::LogCapture logs(log::Level::kWarn);
    auto opened = open_store(path);
    ASSERT_TRUE(opened) << opened.error().to_string();
    for (int n = 1; n <= 20; ++n) {
      auto recorded = record_message(**opened, inbound(n));
      ASSERT_TRUE(recorded) << "row " << n << ": " << recorded.error().to_string();
    }
    EXPECT_EQ(query_column(**opened, "SELECT COUNT(*) FROM message_log"), std::to_string(20 * run));
    const auto passed =
        logs.with_message("消息日志暂存文件无法创建，改用下一个编号", log::Level::kError);
    EXPECT_EQ(passed.size(), 1u) << logs.records().size() << " records in all";
  }
  auto reopened = open_store(path);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(query_column(**reopened, "SELECT COUNT(*) FROM message_log"), "40");
  EXPECT_EQ(velkor::test::read_file(folder / "inside"), "x");
}

// Rows the journal cannot take (no room to grow) are logged as they fail, one line a period at
// most, each line counting the failures since the one before; a clock set back does not mute it.
TEST(StoreFaults, FailedAppendsAreLoggedOnceAPeriodWithTheirCount) {
  TempDir dir;
  core::ManualClock clock(1'000'000);
  auto opened = open_store(dir.path() / "velkor.db", clock);
  ASSERT_TRUE(opened) << opened.error().to_string();
  velkor::test::LogCapture logs(log::Level::kWarn);
  const auto lines = [&] {
    std::string seen;
    for (const auto& record : logs.with_message(kJournalFailedText, log::Level::kError)) {
      seen += velkor::test::field_of(record, "failed") + " " +
              velkor::test::field_of(record, "error") + "\n";
    }
    return seen;
  };
  const std::string line = " 存储错误: 消息日志写入失败: File too large\n";
  NoFileMayGrow full;
  ASSERT_TRUE(full.active());
  int n = 0;
  const auto fail_rows = [&](int rows) {
    for (int i = 0; i < rows; ++i) ASSERT_FALSE(record_message(**opened, inbound(++n)));
  };
  fail_rows(5);
  EXPECT_EQ(lines(), "1" + line);
  clock.advance(kJournalFailureReportPeriod.count() - 1);
  fail_rows(1);
  EXPECT_EQ(lines(), "1" + line) << "logged again within the period";
  clock.advance(1);
  fail_rows(1);
  EXPECT_EQ(lines(), "1" + line + "6" + line);
  clock.advance(-3'600'000);
  fail_rows(2);
  EXPECT_EQ(lines(), "1" + line + "6" + line + "1" + line);
}

// A folder at the name a new journal file would take when the long one is left: the rotation
// passes over that name with an ERROR naming it, once, and every row is recorded.
TEST(StoreFaults, AFolderAtTheNameOfTheNextJournalFileIsPassedOverWithAnError) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  auto opened = open_store(path);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const auto folder = journal_file_path(path, 2);
  std::filesystem::create_directory(folder);
  velkor::test::write_file(folder / "inside", "x");
  velkor::test::LogCapture logs(log::Level::kWarn);
  // Enough to pass the length at which a journal file is left for a new one.
  constexpr int kRows = 600;
  MessageLogEntry entry = inbound(0);
  entry.detail = std::string(8 * 1024, 'd');
  for (int n = 1; n <= kRows; ++n) {
    entry.target = "g" + std::to_string(n);
    ASSERT_TRUE(record_message(**opened, entry)) << "row " << n;
  }
  EXPECT_EQ(query_column(**opened, "SELECT COUNT(*) FROM message_log"), std::to_string(kRows));
  ASSERT_TRUE(record_message(**opened, inbound(kRows + 1)));
  EXPECT_EQ(query_column(**opened, "SELECT COUNT(*) FROM message_log"), std::to_string(kRows + 1));
  const auto passed =
      logs.with_message("消息日志暂存文件无法创建，改用下一个编号", log::Level::kError);
  ASSERT_EQ(passed.size(), 1u) << logs.records().size() << " records in all";
  EXPECT_EQ(velkor::test::field_of(passed[0], "error"),
            "存储错误: 无法创建消息日志暂存文件 " + folder.string() + ": 不是普通文件");
  EXPECT_TRUE(std::filesystem::exists(journal_file_path(path, 3)))
      << "the rows did not go on into the next number";
  opened->reset();
  EXPECT_EQ(velkor::test::read_file(folder / "inside"), "x");
}

// Rows lost in bursts (no room to grow) between rows that go in: the lines that count them (as
// they fail, when appends go well again, at the close) add up to the rows missing from the
// table, the failures still going at the close among them.
TEST(StoreFaults, TheCountsLoggedOfFailedRowsAddUpToTheRowsLost) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  core::ManualClock clock(1'000'000);
  velkor::test::LogCapture logs(log::Level::kWarn);
  struct Burst {
    int failed;    // rows that fail
    int recorded;  // rows that go in after them
    std::int64_t advance_ms;
  } bursts[] = {
      {5, 3, 10},  // said at the first failure and when the rows go in again
      {1, 0, 10},  // kept quiet
      {7, 2, kJournalFailureReportPeriod.count()},  // the rows go in again within the period
      {4, 0, 0},  // a period later: said at the first, the rest at the close
  };
  int n = 0;
  int failed = 0;
  {
    auto opened = open_store(path, clock);
    ASSERT_TRUE(opened) << opened.error().to_string();
    for (const auto& burst : bursts) {
      {
        NoFileMayGrow full;
        ASSERT_TRUE(full.active());
        for (int i = 0; i < burst.failed; ++i) {
          ASSERT_FALSE(record_message(**opened, inbound(++n))) << "row " << n;
          ++failed;
        }
      }
      for (int i = 0; i < burst.recorded; ++i) {
        ASSERT_TRUE(record_message(**opened, inbound(++n))) << "row " << n;
      }
      clock.advance(burst.advance_ms);
    }
    (*opened)->close();
  }
  std::uint64_t counted = 0;
  std::string seen;
  for (const auto& record : logs.records()) {
    if (record.level != log::Level::kError) continue;
    const std::string count = velkor::test::field_of(record, "failed");
    seen += record.message + " failed=" + count + "\n";
    if (!count.empty()) counted += std::stoull(count);
  }
  auto reopened = open_store(path);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  const int in_table = std::stoi(query_column(**reopened, "SELECT COUNT(*) FROM message_log"));
  EXPECT_EQ(in_table, n - failed);
  EXPECT_EQ(counted, static_cast<std::uint64_t>(n - in_table)) << seen;
  EXPECT_EQ(logs.with_message(kJournalClosedText, log::Level::kError).size(), 1u) << seen;
}

// A child writes rows of every kind in a loop (each row numbered, committed one by one) and is
// killed with SIGKILL after a random delay; the next open must find an intact file holding
// every row the child reported as committed, and at most the one it was writing beyond them.
// The next child starts after the last reported number, writing a half-done number again.
TEST(StoreFaults, KillDuringWritesLeavesAnIntactDatabase) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  {
    auto opened = open_store(path);
    ASSERT_TRUE(opened) << opened.error().to_string();
  }
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, 40);
  int reported = 0;  // every number up to this one is committed in full
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      auto opened = open_store(path);
      if (!opened) ::_exit(2);
      Store& store = **opened;
      const std::string value(3000, 'v');
      for (int n = reported + 1;; ++n) {
        const auto key = std::to_string(n);
        if (!record_message(store, inbound(n)) || !set_setting(store, "k." + key, value) ||
            !set_kv(store, key, value)) {
          ::_exit(3);
        }
        // Reports the number only after all three are committed.
        if (::write(pipe_fds[1], &n, sizeof n) != sizeof n) ::_exit(4);
      }
    }
    ::close(pipe_fds[1]);
    int first = 0;
    ASSERT_EQ(::read(pipe_fds[0], &first, sizeof first), static_cast<ssize_t>(sizeof first));
    // Waits without sleeping on a clock of its own: reads reports until the delay passed.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms(random));
    reported = first;
    while (std::chrono::steady_clock::now() < until) {
      int n = 0;
      if (::read(pipe_fds[0], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) break;
      reported = n;
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    int n = 0;
    while (::read(pipe_fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) reported = n;
    ::close(pipe_fds[0]);

    auto reopened = open_store(path);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    Store& store = **reopened;
    ASSERT_EQ(integrity(store), "ok");
    // Every reported row is there; at most one more (committed, not yet reported) of each kind.
    const int rows =
        std::stoi(query_column(store, "SELECT COUNT(DISTINCT target) FROM message_log"));
    const int settings = std::stoi(
        query_column(store, "SELECT COUNT(*) FROM framework_config WHERE key LIKE 'k.%'"));
    const int kv = std::stoi(query_column(store, "SELECT COUNT(*) FROM app_kv"));
    EXPECT_GE(rows, reported);
    EXPECT_LE(rows, reported + 1);
    EXPECT_GE(settings, reported);
    EXPECT_LE(settings, reported + 1);
    EXPECT_GE(kv, reported);
    EXPECT_LE(kv, reported + 1);
  }
}

}  // namespace
}  // namespace velkor::store
