// The message log's row journal: records that survive a crash of the process at any step (and
// are inserted once only), ids in append order, reads that see every row appended before them,
// and a full database that keeps rows journalled until space returns (a full disk under the
// journal: fault_test).
#include "store/row_journal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/message_log.h"
#include "store/store.h"
#include "store/try.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/store_test_support.h"

namespace velkor::store {
namespace {

namespace fs = std::filesystem;
using test::query_column;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

MessageLogEntry inbound(const std::string& target) {
  return {.bot_id = "b1",
          .scene = "group",
          .target = target,
          .detail = "GROUP_AT_MESSAGE_CREATE",
          .direction = kDirectionIn,
          .status = kStatusReceived};
}

LogRow row(std::int64_t id, const std::string& target) {
  return {.id = id,
          .record = {.ts = 1'000 + id,
                     .bot_id = "b1",
                     .app = id % 2 == 0 ? std::optional<std::string>("echo") : std::nullopt,
                     .direction = "in",
                     .scene = "group",
                     .target = target,
                     .status = "received",
                     .detail = "GROUP_AT_MESSAGE_CREATE",
                     .correlation_id = "c" + std::to_string(id)}};
}

std::string record_of(const LogRow& logged) {
  std::string record = encode_log_record(logged);
  seal_log_record(record, *logged.id);
  return record;
}

std::vector<fs::path> journal_files(const fs::path& db) {
  std::vector<fs::path> paths;
  for (const auto& file : list_journal_files(db)) paths.push_back(file.path);
  return paths;
}

std::shared_ptr<Store> open(const fs::path& path) {
  auto opened = open_store(path);
  EXPECT_TRUE(opened) << opened.error().to_string();
  return opened ? *opened : nullptr;
}

// "id:target" of every row, in id order.
std::string rows_by_id(Store& store) {
  return query_column(store, "SELECT id || ':' || target FROM message_log ORDER BY id");
}

TEST(RowJournalRecords, ReadBackUpToTheFirstTornOrDamagedRecord) {
  const std::vector<LogRow> rows = {row(1, "g1"), row(2, ""), row(3, "g3")};
  std::string bytes;
  for (const auto& r : rows) bytes += record_of(r);
  const std::size_t last = record_of(rows[2]).size();

  const auto all = decode_log_records(bytes);
  EXPECT_EQ(all.rows, rows);
  EXPECT_EQ(all.valid_bytes, bytes.size());

  // Every cut inside the last record keeps the first two, and nothing of the third.
  for (std::size_t cut = 1; cut < last; ++cut) {
    const auto torn = decode_log_records(std::string_view(bytes).substr(0, bytes.size() - cut));
    ASSERT_EQ(torn.rows.size(), 2u) << "cut " << cut;
    EXPECT_EQ(torn.valid_bytes, bytes.size() - last);
  }
  // A flipped byte anywhere in the second record ends the reading before it.
  const std::size_t second = record_of(rows[0]).size();
  for (std::size_t at = second; at < bytes.size() - last; ++at) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    EXPECT_EQ(decode_log_records(damaged).rows.size(), 1u) << "byte " << at;
  }
  // The zeros a crash may leave after the end of a file are no record.
  EXPECT_EQ(decode_log_records(bytes + std::string(64, '\0')).rows, rows);
}

// Files written before an upgrade are read after it: one record spelled out byte for byte
// (the machine's byte order, little-endian here), its checksum the CRC-32C of the body.
TEST(RowJournalRecords, ARecordKeepsItsLayout) {
  std::string body;
  auto u32 = [](std::string& out, std::uint32_t v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  };
  auto i64 = [&](std::int64_t v) { body.append(reinterpret_cast<const char*>(&v), sizeof v); };
  auto text = [&](std::string_view t) {
    u32(body, static_cast<std::uint32_t>(t.size()));
    body += t;
  };
  i64(7);
  i64(1'007);
  text("b1");
  u32(body, 0xFFFFFFFF);  // no app
  text("in");
  text("group");
  text("g7");
  text("received");
  text("GROUP_AT_MESSAGE_CREATE");
  text("c7");
  u32(body, 0xFFFFFFFF);  // no audit id
  std::string want;
  u32(want, static_cast<std::uint32_t>(body.size()));
  u32(want, 0xD8E0303B);
  want += body;

  EXPECT_EQ(record_of(row(7, "g7")), want);
  EXPECT_EQ(decode_log_records(want).rows, std::vector<LogRow>{row(7, "g7")});
}

// Rows inserted by groups end as the same rows inserted one by one: the same ids (given, taken
// by the table, or skipped when present already, in the table or earlier in the same group), the
// same counts, the same AUTOINCREMENT sequence; with whole groups, a remainder and fewer rows
// than a group.
TEST(RowJournalInsert, RowsInsertedByGroupsEndAsRowsInsertedOneByOne) {
  std::vector<LogRow> owned;
  for (int n = 0; n < 2 * static_cast<int>(kLogRowsPerInsert) + 5; ++n) {
    LogRow r = row(100 + n, "g" + std::to_string(n));
    r.record.ts = 1'000 + 250'000LL * n;  // a few count slots
    if (n % 7 == 3) r.id.reset();         // the table's next id
    if (n == 4) r.id = 100;               // inserted earlier in the same group
    if (n == 20) r.id = 7;                // in the table before
    if (n == 21) r.record.ts = -1;        // not counted
    if (n % 5 == 0) r.record.audit_id = "a" + std::to_string(n);
    owned.push_back(std::move(r));
  }
  std::vector<LogRowView> rows;
  for (const auto& r : owned) rows.push_back(view_of(r));

  auto table_after = [&](std::span<const LogRowView> inserted, bool by_groups) {
    TempDir dir;
    auto store = open(dir.path() / "velkor.db");
    if (!store) return std::string("no store");
    auto done = store->with_connection([&](Connection& db) -> std::expected<void, StoreError> {
      auto tx = Transaction::begin(db);
      if (!tx) return std::unexpected(tx.error());
      const LogRow before = row(7, "before");
      const LogRowView earlier = view_of(before);
      VELKOR_STORE_TRY(insert_log_row(db, earlier));
      if (by_groups) {
        VELKOR_STORE_TRY(insert_log_rows(db, inserted));
      } else {
        for (const auto& r : inserted) VELKOR_STORE_TRY(insert_log_row(db, r));
      }
      return tx->commit();
    });
    if (!done) return "error: " + done.error().to_string();
    return query_column(*store,
                        "SELECT id || ' ' || ts || ' ' || quote(app) || ' ' || target || ' ' || "
                        "quote(audit_id) FROM message_log ORDER BY id") +
           "\n" +
           query_column(*store,
                        "SELECT slot || ' ' || has_app || ' ' || app || ' ' || n FROM "
                        "message_log_counts ORDER BY 1") +
           "\n" +
           query_column(*store, "SELECT seq FROM sqlite_sequence WHERE name = 'message_log'");
  };
  for (std::size_t count :
       {rows.size(), kLogRowsPerInsert, kLogRowsPerInsert - 3, std::size_t{1}}) {
    SCOPED_TRACE(count);
    const auto inserted = std::span<const LogRowView>(rows).first(count);
    const std::string one_by_one = table_after(inserted, false);
    EXPECT_NE(one_by_one.find("7 1007 NULL before NULL"), std::string::npos) << one_by_one;
    EXPECT_EQ(table_after(inserted, true), one_by_one);
  }
}

// A crash after rows were written to the journal and before any of them was inserted.
TEST(RowJournalReplay, RowsJournalledBeforeACrashAreInsertedAtTheNextOpen) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  ASSERT_TRUE(open(path));
  std::string bytes;
  for (std::int64_t id = 1; id <= 3; ++id) bytes += record_of(row(id, "g" + std::to_string(id)));
  // The last record torn by the crash.
  const std::string torn = record_of(row(4, "g4"));
  write_bytes(journal_file_path(path, 1), bytes + torn.substr(0, torn.size() / 2));

  auto store = open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(rows_by_id(*store), "1:g1|2:g2|3:g3");
  EXPECT_EQ(query_column(*store,
                         "SELECT ts || ',' || COALESCE(app, '-') FROM message_log "
                         "WHERE id = 2"),
            "1002,echo");
  // The statistics count them too, and the next row follows them.
  auto stats = query_message_stats(*store, 0, 1'000'000);
  ASSERT_TRUE(stats);
  ASSERT_EQ(stats->per_bot.size(), 1u);
  EXPECT_EQ(stats->per_bot[0].count, 3);
  ASSERT_TRUE(record_message(*store, inbound("g5")));
  EXPECT_EQ(rows_by_id(*store), "1:g1|2:g2|3:g3|4:g5");
  EXPECT_TRUE(journal_files(path).size() <= 1) << "the replayed file was removed";
}

// A crash after the rows were inserted and before their journal file was removed: the file is
// replayed, and nothing is inserted twice, nor brought back after it was pruned.
TEST(RowJournalReplay, AJournalWhoseRowsAreInTheTableAlreadyAddsNothing) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  std::string journal;
  {
    auto store = open(path);
    ASSERT_TRUE(store);
    for (int n = 1; n <= 5; ++n)
      ASSERT_TRUE(record_message(*store, inbound("g" + std::to_string(n))));
    const auto files = journal_files(path);
    ASSERT_EQ(files.size(), 1u);
    journal = read_bytes(files[0]);
    ASSERT_EQ(decode_log_records(journal).rows.size(), 5u);
    // The oldest two go (rows kept in all: 3).
    auto pruned = prune_message_log(*store, {.days = -1, .keep_total = 3, .keep_per_app = 0});
    ASSERT_TRUE(pruned);
    EXPECT_EQ(pruned->by_total, 2);
  }
  EXPECT_TRUE(journal_files(path).empty()) << "a clean close leaves no journal";
  write_bytes(journal_file_path(path, 7), journal);

  auto store = open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(rows_by_id(*store), "3:g3|4:g4|5:g5");
  EXPECT_EQ(query_column(*store, "SELECT SUM(n) FROM message_log_counts"), "3");
  ASSERT_TRUE(record_message(*store, inbound("g6")));
  EXPECT_EQ(rows_by_id(*store), "3:g3|4:g4|5:g5|6:g6");
  EXPECT_TRUE(journal_files(path) == std::vector<fs::path>{journal_file_path(path, 8)});
}

// The error of opening the store at `path` as a user who may not read `unreadable` (mode 0),
// or "" when it opened. Run as root, which reads any file, the open is made by a child that
// drops to the unprivileged user 65534 first.
std::string open_error_without_read_access(const fs::path& path, const fs::path& unreadable) {
  fs::permissions(unreadable, fs::perms::none);
  if (::geteuid() != 0) {
    auto opened = open_store(path);
    return opened ? "" : opened.error().to_string();
  }
  // The folder and its files are given to that user for the child's open (the store opens only
  // files of its own account, root's or its folder owner's), and taken back after it.
  const auto give_folder_to = [&](uid_t uid) {
    (void)!::chown(path.parent_path().c_str(), uid, uid);
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
      (void)!::lchown(entry.path().c_str(), uid, uid);
    }
  };
  give_folder_to(65534);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string error = "could not drop to an unprivileged user";
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      auto opened = open_store(path);
      error = opened ? "" : opened.error().to_string();
    }
    (void)!::write(pipe_fds[1], error.data(), error.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string error;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) error.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  give_folder_to(0);
  return error;
}

// A journal file the store may not read (left by a run under another account): the store does
// not open, and the file keeps its rows for an open that can read it.
TEST(RowJournalReplay, AJournalFileThatCannotBeReadKeepsItsRowsAndTheStoreClosed) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  ASSERT_TRUE(open(path));
  const auto file = journal_file_path(path, 1);
  write_bytes(file, record_of(row(1, "g1")) + record_of(row(2, "g2")));

  const std::string error = open_error_without_read_access(path, file);
  EXPECT_TRUE(error.starts_with("存储错误: 读取消息日志暂存文件失败: ") &&
              error.ends_with(": Permission denied"))
      << "the open gave: " << (error.empty() ? "success" : error);
  ASSERT_TRUE(fs::exists(file)) << "the unread journal file was removed";

  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto store = open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(rows_by_id(*store), "1:g1|2:g2");
}

// A journal file of another account, copied into the database's folder with rows of its
// choosing: none of them reaches the table, the file is named in a warning with its owner and
// stays as it was, and this account's rows go to a file of their own.
TEST(RowJournalReplay, AJournalFileOfAnotherAccountAddsNoRowAndIsLeftAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  ASSERT_TRUE(open(path));
  const auto theirs = journal_file_path(path, 1);
  std::string bytes;
  for (std::int64_t id = 1; id <= 5; ++id)
    bytes += record_of(row(id, "their" + std::to_string(id)));
  write_bytes(theirs, bytes);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  fs::permissions(theirs, static_cast<fs::perms>(0644));

  {
    test::LogCapture logs(log::Level::kWarn);
    auto store = open(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(rows_by_id(*store), "");
    const auto skipped =
        logs.with_message("消息日志暂存文件属于其他用户，已跳过", log::Level::kWarn);
    ASSERT_EQ(skipped.size(), 1u) << logs.records().size() << " records in all";
    EXPECT_EQ(test::field_of(skipped[0], "path"), theirs.string());
    EXPECT_EQ(test::field_of(skipped[0], "owner"), "65534");
    ASSERT_TRUE(record_message(*store, inbound("mine")));
    EXPECT_EQ(rows_by_id(*store), "1:mine");
  }
  ASSERT_TRUE(fs::exists(theirs)) << "the other account's file was removed";
  EXPECT_EQ(read_bytes(theirs), bytes) << "the other account's file was written to";
  auto reopened = open(path);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(rows_by_id(*reopened), "1:mine");
}

// The process ends without closing the store (as a crash would) right after its appends
// returned: every row is there at the next open.
TEST(RowJournalReplay, RowsAppendedByAProcessThatDiesWithoutClosingAreKept) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  ASSERT_TRUE(open(path));
  constexpr int kRows = 200;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto opened = open_store(path);
    if (!opened) ::_exit(2);
    for (int n = 1; n <= kRows; ++n) {
      if (!record_message(**opened, inbound("g" + std::to_string(n)))) ::_exit(3);
    }
    ::_exit(0);  // no destructor runs: the rows are in the journal only
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  auto store = open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(query_column(*store,
                         "SELECT COUNT(*) || ',' || COUNT(DISTINCT target) || ',' || "
                         "MIN(id) || ',' || MAX(id) FROM message_log"),
            "200,200,1,200");
}

TEST(RowJournal, ClosingTheStoreInsertsTheRowsStillJournalledAndRemovesTheJournal) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  {
    auto store = open(path);
    ASSERT_TRUE(store);
    for (int n = 1; n <= 50; ++n)
      ASSERT_TRUE(record_message(*store, inbound("g" + std::to_string(n))));
  }
  EXPECT_TRUE(journal_files(path).empty());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM message_log", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 50);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// Rows appended, rows held for audit (inserted at once) and rows written by other code share
// one sequence of ids, in the order the calls returned.
TEST(RowJournal, IdsFollowTheOrderOfTheCallsWhateverPathTheRowTakes) {
  TempDir dir;
  auto store = open(dir.path() / "velkor.db");
  ASSERT_TRUE(store);
  MessageLogEntry held = inbound("held");
  held.direction = kDirectionOut;
  held.status = kStatusPending;
  held.audit_id = "a1";
  ASSERT_TRUE(record_message(*store, inbound("r1")));
  ASSERT_TRUE(record_message(*store, held));
  ASSERT_TRUE(record_message(*store, inbound("r2")));
  ASSERT_TRUE(store->with_connection([](Connection& db) {
    return db.exec(
        "INSERT INTO message_log (ts, bot_id, direction, scene, target, status) "
        "VALUES (1, 'b1', 'in', 'group', 'direct', 'received')");
  }));
  ASSERT_TRUE(record_message(*store, inbound("r3")));
  EXPECT_EQ(rows_by_id(*store), "1:r1|2:held|3:r2|4:direct|5:r3");
}

// Every shape a field can take reaches the table as it was given: absent and empty texts,
// text that is not ASCII, and texts long enough to span pages.
TEST(RowJournal, RowsReachTheTableFieldForField) {
  struct Case {
    const char* name;
    MessageLogEntry entry;
    std::string want;  // the row's columns, as SQLite quotes them
  };
  const std::string long_text(9000, 'x');
  const std::vector<Case> cases = {
      {"every field",
       {.bot_id = "b1",
        .scene = "group",
        .target = "g1",
        .app = "echo",
        .detail = "d",
        .correlation_id = "c1",
        .audit_id = "a1",
        .direction = kDirectionOut,
        .status = kStatusSent},
       "'b1','echo','out','group','g1','sent','d','c1','a1'"},
      {"absent texts",
       {.bot_id = "b1",
        .scene = "c2c",
        .target = "u1",
        .direction = kDirectionIn,
        .status = kStatusReceived},
       "'b1',NULL,'in','c2c','u1','received',NULL,NULL,NULL"},
      {"empty texts",
       {.bot_id = "b1",
        .scene = "",
        .target = "",
        .app = "",
        .detail = "",
        .correlation_id = "",
        .direction = kDirectionIn,
        .status = kStatusReceived},
       "'b1','','in','','','received','','',NULL"},
      {"not ASCII",
       {.bot_id = "机器人",
        .scene = "group",
        .target = "群 1",
        .detail = "发送失败：超时",
        .direction = kDirectionOut,
        .status = kStatusError},
       "'机器人',NULL,'out','group','群 1','error','发送失败：超时',NULL,NULL"},
      {"long",
       {.bot_id = "b1",
        .scene = "group",
        .target = "g1",
        .detail = long_text,
        .direction = kDirectionIn,
        .status = kStatusReceived},
       "'b1',NULL,'in','group','g1','received','" + long_text + "',NULL,NULL"},
  };
  TempDir dir;
  auto store = open(dir.path() / "velkor.db");
  ASSERT_TRUE(store);
  for (const Case& c : cases) ASSERT_TRUE(record_message(*store, c.entry)) << c.name;
  ASSERT_TRUE(store->apply_journalled_rows());
  const std::string got = query_column(
      *store,
      "SELECT quote(bot_id) || ',' || quote(app) || ',' || quote(direction) || ',' || "
      "quote(scene) || ',' || quote(target) || ',' || quote(status) || ',' || quote(detail) || "
      "',' || quote(correlation_id) || ',' || quote(audit_id) FROM message_log ORDER BY id");
  std::string want;
  for (const Case& c : cases) want += (want.empty() ? "" : "|") + c.want;
  EXPECT_EQ(got, want);
}

// Several threads append and read at once: each read sees the rows its own thread appended
// before it and every row that another thread had appended before the read began.
TEST(RowJournal, EveryReadSeesTheRowsAppendedBeforeItFromAnyThread) {
  TempDir dir;
  auto store = open(dir.path() / "velkor.db");
  ASSERT_TRUE(store);
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<int> appended{0};
  std::vector<std::future<std::string>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::async(std::launch::async, [&, t]() -> std::string {
      for (int n = 0; n < kRounds; ++n) {
        MessageLogEntry entry = inbound("t" + std::to_string(t));
        entry.correlation_id = std::to_string(t) + "." + std::to_string(n);
        if (!record_message(*store, entry)) return "append failed";
        const int before = appended.fetch_add(1) + 1;
        RecentEventsFilter own{.correlation_id = entry.correlation_id};
        auto mine = query_recent_events(*store, own);
        if (!mine || mine->size() != 1) return "own row not seen: " + *entry.correlation_id;
        auto stats = query_message_stats(*store, 0, std::numeric_limits<std::int64_t>::max());
        if (!stats || stats->per_bot.size() != 1 || stats->per_bot[0].count < before) {
          return "a row appended before the read is missing";
        }
      }
      return "";
    }));
  }
  for (auto& thread : threads) EXPECT_EQ(thread.get(), "");
  EXPECT_EQ(query_column(*store, "SELECT COUNT(*) FROM message_log"),
            std::to_string(kThreads * kRounds));
}

// The database may not grow: rows stay journalled (reported once in the log) and go into the
// table, each once, when space returns.
TEST(RowJournal, AFullDatabaseKeepsRowsJournalledUntilSpaceReturns) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  auto store = open(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(record_message(*store, inbound("first")));
  const std::string used = query_column(*store, "PRAGMA page_count");
  ASSERT_TRUE(store->with_connection(
      [&](Connection& db) { return db.exec("PRAGMA max_page_count = " + used); }));

  velkor::test::LogCapture logs(log::Level::kInfo);
  const std::string big_detail(2000, 'd');
  constexpr int kRows = 300;
  for (int n = 0; n < kRows; ++n) {
    MessageLogEntry entry = inbound("g" + std::to_string(n));
    entry.detail = big_detail;
    ASSERT_TRUE(record_message(*store, entry)) << n;
  }
  // A read shows the table as it is, without failing.
  auto stats = query_message_stats(*store, 0, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(stats) << stats.error().to_string();
  ASSERT_EQ(stats->per_bot.size(), 1u);
  EXPECT_LT(stats->per_bot[0].count, kRows + 1);
  ASSERT_TRUE(velkor::test::eventually(
      [&] { return logs.starting_with("消息日志记录暂存在日志文件中").size() >= 1; }));
  // Retries go on meanwhile, and are not reported again.
  ASSERT_TRUE(query_message_stats(*store, 0, 1));
  EXPECT_EQ(logs.starting_with("消息日志记录暂存在日志文件中").size(), 1u);

  ASSERT_TRUE(store->with_connection(
      [&](Connection& db) { return db.exec("PRAGMA max_page_count = 1073741823"); }));
  ASSERT_TRUE(velkor::test::eventually([&] {
    return query_column(*store, "SELECT COUNT(*) FROM message_log") == std::to_string(kRows + 1);
  }));
  EXPECT_EQ(query_column(*store,
                         "SELECT COUNT(DISTINCT target) || ',' || MIN(id) || ',' || "
                         "MAX(id) FROM message_log"),
            "301,1,301");
  EXPECT_EQ(query_column(*store, "SELECT SUM(n) FROM message_log_counts"), "301");
  // Said once the rows are committed, which another connection may see first.
  EXPECT_TRUE(velkor::test::eventually([&] {
    return !logs.starting_with("暂存的消息日志记录已写入数据库").empty();
  })) << "the rows are in the table and nobody said so";
  EXPECT_EQ(logs.starting_with("暂存的消息日志记录已写入数据库").size(), 1u);
  EXPECT_EQ(query_column(*store, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace velkor::store
