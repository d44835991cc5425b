// Message-log write rate and the statistics / recent-events queries over a large log.
//
// The query fixture (1,000,000 rows spread over about a week, four bots, six apps) is built
// once in a temporary folder, removed at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "bench/temp_folder.h"
#include "core/clock.h"
#include "store/message_log.h"
#include "store/store.h"

namespace velkor::store {
namespace {

using bench::TempFolder;

constexpr std::int64_t kRows = 1'000'000;
constexpr std::int64_t kStartMs = 1'700'000'000'000;
constexpr std::int64_t kStepMs = 600;  // one row every 0.6 s: ~6.9 days in all
constexpr std::int64_t kHourMs = 3'600'000;

std::shared_ptr<Store> open_or_die(const std::filesystem::path& path, const core::Clock& clock) {
  auto store = open_store(path, clock);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().to_string().c_str());
    std::abort();
  }
  return *store;
}

// The large log, filled by one INSERT ... SELECT over a generated sequence.
struct LargeLog {
  TempFolder folder;
  core::ManualClock clock{kStartMs + kRows * kStepMs};
  std::shared_ptr<Store> store = open_or_die(folder.path() / "velkor.db", clock);

  LargeLog() {
    auto filled = store->with_connection([](Connection& db) {
      return db.exec(R"sql(
        WITH RECURSIVE seq(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM seq WHERE n < 999999)
        INSERT INTO message_log (ts, bot_id, app, direction, scene, target, status, detail,
                                 correlation_id, audit_id)
        SELECT 1700000000000 + n * 600,
               'bot' || (n % 4),
               CASE WHEN n % 5 = 0 THEN NULL ELSE 'app' || (n % 6) END,
               CASE WHEN n % 2 = 0 THEN 'in' ELSE 'out' END,
               CASE n % 3 WHEN 0 THEN 'group' WHEN 1 THEN 'c2c' ELSE 'channel' END,
               'target' || (n % 1000),
               CASE WHEN n % 2 = 0 THEN 'received'
                    WHEN n % 11 = 1 THEN 'error'
                    WHEN n % 13 = 1 THEN 'pending'
                    ELSE 'sent' END,
               CASE WHEN n % 2 = 0 THEN 'GROUP_AT_MESSAGE_CREATE' ELSE NULL END,
               'msg-' || (n / 2),
               CASE WHEN n % 13 = 1 THEN 'audit-' || n ELSE NULL END
        FROM seq;
      )sql");
    });
    if (!filled) {
      std::fprintf(stderr, "%s\n", filled.error().to_string().c_str());
      std::abort();
    }
  }
};

LargeLog& large_log() {
  static LargeLog log;
  return log;
}

MessageLogEntry inbound_entry() {
  return {.bot_id = "bot0",
          .scene = "group",
          .target = "group-1",
          .app = std::nullopt,
          .detail = "GROUP_AT_MESSAGE_CREATE",
          .correlation_id = "msg-1",
          .audit_id = std::nullopt,
          .direction = kDirectionIn,
          .status = kStatusReceived};
}

void BM_RecordMessage(benchmark::State& state) {
  TempFolder folder;
  auto store = open_or_die(folder.path() / "velkor.db", core::Clock::system());
  const MessageLogEntry entry = inbound_entry();
  for (auto _ : state) {
    if (!record_message(*store, entry)) state.SkipWithError("record_message failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordMessage);
// The same with the CPU time of the whole process: the rows' insert into the table counts
// wherever it runs.
BENCHMARK(BM_RecordMessage)->MeasureProcessCPUTime()->UseRealTime();

// The store's thread's share of a plain row: a batch of journalled rows (inbound and outbound
// replies, as the event path writes them) inserted in one transaction, the counts' triggers
// included. Items are rows; the appends are left out of the time.
// With a second argument of 0 the counts' triggers are dropped first, to show their share.
void BM_ApplyJournalledRows(benchmark::State& state) {
  TempFolder folder;
  auto store = open_or_die(folder.path() / "velkor.db", core::Clock::system());
  const auto batch = static_cast<int>(state.range(0));
  if (state.range(1) == 0) {
    auto dropped = store->with_connection([](Connection& db) {
      return db.exec(
          "DROP TRIGGER message_log_counts_insert; DROP TRIGGER message_log_counts_delete; "
          "DROP TRIGGER message_log_counts_update;");
    });
    if (!dropped) state.SkipWithError("drop failed");
  }
  MessageLogEntry in = inbound_entry();
  in.target = "C0F6B7A1E2D34C5B8A9F0E1D2C3B4A59";
  MessageLogEntry out = in;
  out.app = "echo";
  out.direction = kDirectionOut;
  out.status = kStatusSent;
  out.detail = std::nullopt;
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < batch; ++i) {
      MessageLogEntry& entry = i % 2 == 0 ? in : out;
      entry.correlation_id = "ROBOT1.0_" + std::to_string(n++ / 2) + "-abcdefghijklmnop";
      if (!record_message(*store, entry)) state.SkipWithError("record_message failed");
    }
    state.ResumeTiming();
    if (!store->apply_journalled_rows()) state.SkipWithError("insert failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ApplyJournalledRows)
    ->Args({20, 1})
    ->Args({200, 1})
    ->Args({200, 0})
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// An outbound row held for audit: the reconciliation's lookup and insert in one transaction.
void BM_RecordPendingWithAudit(benchmark::State& state) {
  TempFolder folder;
  auto store = open_or_die(folder.path() / "velkor.db", core::Clock::system());
  MessageLogEntry entry = inbound_entry();
  entry.app = "app1";
  entry.direction = kDirectionOut;
  entry.status = kStatusPending;
  entry.detail = std::nullopt;
  std::int64_t n = 0;
  for (auto _ : state) {
    entry.audit_id = "audit-" + std::to_string(n++);
    if (!record_message(*store, entry)) state.SkipWithError("record_message failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordPendingWithAudit);

void BM_QueryMessageStats(benchmark::State& state) {
  Store& store = *large_log().store;
  const std::int64_t span = state.range(0) * kHourMs;
  const std::int64_t to = kStartMs + kRows * kStepMs;
  for (auto _ : state) {
    auto stats = query_message_stats(store, to - span, to);
    if (!stats) state.SkipWithError("query_message_stats failed");
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_QueryMessageStats)->Arg(1)->Arg(24)->Arg(24 * 7)->Unit(benchmark::kMillisecond);

void BM_QueryMessageSeries(benchmark::State& state) {
  Store& store = *large_log().store;
  const std::int64_t span = state.range(0) * kHourMs;
  const std::int64_t to = kStartMs + kRows * kStepMs;
  for (auto _ : state) {
    auto series = query_message_series(store, kHourMs, to - span, to);
    if (!series) state.SkipWithError("query_message_series failed");
    benchmark::DoNotOptimize(series);
  }
}
BENCHMARK(BM_QueryMessageSeries)->Arg(24)->Arg(24 * 7)->Unit(benchmark::kMillisecond);

void BM_QueryRecentEvents(benchmark::State& state) {
  Store& store = *large_log().store;
  RecentEventsFilter filter;
  filter.until_ms = kStartMs + kRows * kStepMs;
  filter.limit = 30;
  switch (state.range(0)) {
    case 1:
      filter.bot_id = "bot1";
      filter.direction = "out";
      break;
    case 2:
      filter.bot_id = "bot2";
      filter.correlation_id = "msg-4241";
      break;
    case 3:
      filter.correlation_id = "msg-4241";
      break;
    default:
      break;
  }
  for (auto _ : state) {
    auto rows = query_recent_events(store, filter);
    if (!rows) state.SkipWithError("query_recent_events failed");
    benchmark::DoNotOptimize(rows);
  }
}
// 0: the newest rows; 1: by bot and direction; 2: one bot's correlation id (indexed);
// 3: a correlation id of any bot (a rare value, no index leads to it).
BENCHMARK(BM_QueryRecentEvents)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor::store

BENCHMARK_MAIN();
