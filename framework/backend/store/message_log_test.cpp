/*
 * Exercises the message log against a store file in a temporary directory: recording rows,
 * reconciling pending outbound rows with content-audit results, pruning by age and by count, and
 * the stats, series and recent-event queries. Each test opens a fresh store bound to a manual
 * clock, so a row's ts is whatever the clock read when it was written. The case loops reuse one
 * fixture and clear message_log before each case. Expected values are strings of the rows
 * query_column returns, joined with "|".
 */
#include "store/message_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>

#include "testing/store_test_support.h"

namespace velkor::store {
namespace {

using test::query_column;
using test::raw_exec;
using test::TempDir;

// One day in milliseconds (24 × 60 × 60 × 1000), the unit of the ts column and of the clock.
constexpr std::int64_t kDay = 86'400'000;

class MessageLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store takes its time from clock_, which is why every test moves the clock rather than
    // passing times in.
    auto opened = open_store(path(), clock_);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    store_ = *opened;
  }

  std::filesystem::path path() const { return dir_.path() / "velkor.db"; }

  // Writes a row stamped `ts`, labelled by its target.
  void add(std::int64_t ts, MessageLogEntry entry) {
    // The clock is set before the write because the row's ts comes from the store's clock, not
    // from the entry; RowsCarryEveryFieldAndTheClockTime shows 4242 landing in ts this way.
    clock_.set(ts);
    auto r = record_message(*store_, entry);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  std::string targets(const std::string& where = "1") {
    // `where` is spliced into the SQL as text; the default "1" matches every row. Ordering by id
    // gives insertion order.
    return query_column(*store_, "SELECT target FROM message_log WHERE " + where + " ORDER BY id");
  }

  TempDir dir_;
  // Starts at 1000 ms; tests that depend on time set or advance it themselves.
  core::ManualClock clock_{1'000};
  std::shared_ptr<Store> store_;
};

// An outbound row for target g1 and app echo with detail "held". With the default pending status
// it is a candidate for audit reconciliation; the expected "pending/held" in the reconciliation
// cases means no result settled it.
MessageLogEntry outbound(std::string bot, std::optional<std::string> audit_id,
                         std::string status = kStatusPending) {
  return {.bot_id = std::move(bot),
          .scene = "group",
          .target = "g1",
          .app = "echo",
          .detail = "held",
          .correlation_id = "m-1",
          .audit_id = std::move(audit_id),
          .direction = kDirectionOut,
          .status = std::move(status)};
}

// The inbound row an audit result is recorded as. apply_audit_result stores it as-is and matches
// pending outbound rows on its bot id and audit id; the verdict is passed separately as well as
// carried in the detail.
MessageLogEntry audit_event(std::string bot, std::optional<std::string> audit_id, bool passed) {
  return {.bot_id = std::move(bot),
          .scene = "audit",
          .target = "g1",
          .detail = passed ? kAuditPassEvent : kAuditRejectEvent,
          .audit_id = std::move(audit_id),
          .direction = kDirectionIn,
          .status = kStatusReceived};
}

// ---- content-audit reconciliation -------------------------------------------------------

struct AuditStep {
  // Pending records an outbound row; Pass and Reject apply an audit result with that verdict.
  enum Kind { Pending, Pass, Reject } kind;
  // Defaults give most steps the same bot and audit id, so a step only names them to test a
  // mismatch.
  const char* bot = "b1";
  const char* audit_id = "A";
};

struct AuditCase {
  const char* name;
  std::vector<AuditStep> steps;
  const char* outbound;               // final "status/detail" of the one outbound row
  std::vector<std::int64_t> settled;  // what each audit-result step returned, in order
};

TEST_F(MessageLogTest, OutboundRowEndsInTheSameStateWhateverTheArrivalOrder) {
  using K = AuditStep::Kind;
  // Taken together, the cases show these rules. A result settles a pending row whichever arrives
  // first, but only a result arriving after the row counts it in its return value. When two
  // results come before the row, the later one decides. Once a row is settled, a later result
  // leaves it alone and returns 0. A result from another bot or for another audit id leaves the
  // row pending.
  const AuditCase cases[] = {
      {"pending then pass", {{K::Pending}, {K::Pass}}, "sent/NULL", {1}},
      {"pending then reject", {{K::Pending}, {K::Reject}}, "error/QQ 内容审核未通过", {1}},
      {"pass then pending", {{K::Pass}, {K::Pending}}, "sent/NULL", {0}},
      {"reject then pending", {{K::Reject}, {K::Pending}}, "error/QQ 内容审核未通过", {0}},
      {"newest of two results wins", {{K::Reject}, {K::Pass}, {K::Pending}}, "sent/NULL", {0, 0}},
      {"newest of two results wins (reject last)",
       {{K::Pass}, {K::Reject}, {K::Pending}},
       "error/QQ 内容审核未通过",
       {0, 0}},
      {"settled row keeps its state", {{K::Pending}, {K::Pass}, {K::Reject}}, "sent/NULL", {1, 0}},
      {"another bot's earlier result", {{K::Pass, "b2"}, {K::Pending}}, "pending/held", {0}},
      {"another bot's later result", {{K::Pending}, {K::Reject, "b2"}}, "pending/held", {0}},
      {"another audit id", {{K::Pending}, {K::Pass, "b1", "B"}}, "pending/held", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves every case, so rows from the previous case are removed first.
    ASSERT_TRUE(
        store_->with_connection([](Connection& db) { return db.exec("DELETE FROM message_log"); }));
    std::vector<std::int64_t> settled;
    for (const auto& step : c.steps) {
      // Gives each step its own, strictly later ts as well as a later id.
      clock_.advance(1);
      if (step.kind == K::Pending) {
        ASSERT_TRUE(record_message(*store_, outbound(step.bot, step.audit_id)));
      } else {
        auto n =
            apply_audit_result(*store_, audit_event(step.bot, step.audit_id, step.kind == K::Pass),
                               step.kind == K::Pass);
        ASSERT_TRUE(n.has_value()) << n.error().to_string();
        // The return value is the number of outbound rows this result settled: 1 when a pending
        // row was waiting, otherwise 0.
        settled.push_back(*n);
      }
    }
    // Each case writes exactly one outbound row, so this yields a single "status/detail" value.
    EXPECT_EQ(query_column(*store_,
                           "SELECT status || '/' || IFNULL(detail, 'NULL') FROM message_log "
                           "WHERE direction = 'out'"),
              c.outbound);
    EXPECT_EQ(settled, c.settled);
    // Whether or not it matched anything, each result step inserts one inbound audit row, so the
    // count equals the number of result steps.
    EXPECT_EQ(query_column(*store_,
                           "SELECT COUNT(*) FROM message_log WHERE direction = 'in' "
                           "AND status = 'received' AND scene = 'audit'"),
              std::to_string(c.settled.size()))
        << "every audit result is itself recorded";
  }
}

// Covers empty and missing audit ids, and outbound rows that were not written as pending.
TEST_F(MessageLogTest, RowsWithoutAnAuditIdAreWrittenAsGiven) {
  // A result without an audit id is only recorded...
  EXPECT_EQ(apply_audit_result(*store_, audit_event("b1", "", false), false), 0);
  EXPECT_EQ(apply_audit_result(*store_, audit_event("b1", std::nullopt, false), false), 0);
  // ...and a pending row with an empty audit id is not matched against it.
  ASSERT_TRUE(record_message(*store_, outbound("b1", "")));
  // Neither pending row is settled by the results above, as the "pending/" and "pending/NULL"
  // entries below confirm.
  ASSERT_TRUE(record_message(*store_, outbound("b1", std::nullopt)));
  // A non-pending outbound row is never reconciled.
  ASSERT_TRUE(apply_audit_result(*store_, audit_event("b1", "A", false), false));
  ASSERT_TRUE(record_message(*store_, outbound("b1", "A", kStatusSent)));
  EXPECT_EQ(query_column(*store_,
                         "SELECT status || '/' || IFNULL(audit_id, 'NULL') FROM message_log "
                         "WHERE direction = 'out' ORDER BY id"),
            "pending/|pending/NULL|sent/A");
  // Three inbound rows: the two results without an id and the reject for A.
  EXPECT_EQ(query_column(*store_, "SELECT COUNT(*) FROM message_log WHERE direction = 'in'"), "3");
}

TEST_F(MessageLogTest, RowsCarryEveryFieldAndTheClockTime) {
  // ts 4242 comes from the clock through add(), not from the entry; an empty filter returns every
  // row.
  add(4242, outbound("b1", "A"));
  auto rows = query_recent_events(*store_, {});
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front(), (MessageLogRecord{.ts = 4242,
                                             .bot_id = "b1",
                                             .app = "echo",
                                             .direction = "out",
                                             .scene = "group",
                                             .target = "g1",
                                             .status = "pending",
                                             .detail = "held",
                                             .correlation_id = "m-1",
                                             .audit_id = "A"}));
}

TEST_F(MessageLogTest, FailedReconciliationOrResultLeavesNothingBehind) {
  // Make every insert of a row aimed at "boom" fail inside the transaction.
  raw_exec(path(),
           "CREATE TRIGGER fail_boom BEFORE INSERT ON message_log WHEN NEW.target = 'boom' "
           "BEGIN SELECT RAISE(ABORT, 'boom refused'); END;");
  // The pending row for A targets g1, so only the result row below hits the trigger.
  ASSERT_TRUE(record_message(*store_, outbound("b1", "A")));

  auto result = audit_event("b1", "A", true);
  // Only the recorded result row is aimed at "boom"; the outbound row it would settle keeps target
  // g1.
  result.target = "boom";
  auto applied = apply_audit_result(*store_, result, true);
  ASSERT_FALSE(applied.has_value());
  // The trigger's RAISE message comes through behind the store error prefix.
  EXPECT_EQ(applied.error().to_string(), "存储错误: boom refused");
  // Only the outbound g1 row exists: the result row never got in.
  EXPECT_EQ(targets(), "g1");
  EXPECT_EQ(query_column(*store_, "SELECT status FROM message_log"), "pending")
      << "the update is rolled back with the failed insert";

  // A reject for B arrives with no pending row yet; it is stored and waits.
  ASSERT_TRUE(apply_audit_result(*store_, audit_event("b1", "B", false), false));
  auto pending = outbound("b1", "B");
  pending.target = "boom";
  // Recording the pending B row fails when its own insert hits the trigger.
  EXPECT_FALSE(record_message(*store_, pending).has_value());

  // No transaction is left open: the store keeps working.
  ASSERT_TRUE(record_message(*store_, outbound("b1", "B")));
  EXPECT_EQ(query_column(*store_,
                         "SELECT status FROM message_log WHERE audit_id = 'B' AND "
                         "direction = 'out'"),
            "error");
}

// ---- retention ----------------------------------------------------------------------------

TEST_F(MessageLogTest, AgeCutKeepsRowsExactlyAtTheCutoff) {
  // Rows sit 1 ms before the 30-day cutoff, exactly on it, 1 ms before the 2-day cutoff, exactly
  // on it, and at now.
  const std::int64_t now = 400 * kDay;
  add(now - 30 * kDay - 1, outbound("b1", {}));
  add(now - 30 * kDay, outbound("b1", {}));
  add(now - 2 * kDay - 1, outbound("b1", {}));
  add(now - 2 * kDay, outbound("b1", {}));
  add(now, outbound("b1", {}));
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t days;
    std::int64_t deleted;
  };
  // The cases run in order on the same rows without clearing, so deletions add up. With 0 (30
  // days), the cutoff is now − 30 days, and only the row 1 ms before it goes. With 2, the cutoff
  // is now − 2 days, and the 30-day row and the row 1 ms before the 2-day mark go. Rows whose ts
  // equals the cutoff stay.
  const Case cases[] = {
      {-1, 0},   // off
      {max, 0},  // the product saturates instead of wrapping to a cutoff in the future
      {106'751'991'167'301, 0},  // the smallest day count whose product overflows
      {0, 1},                    // 0 means 30 days
      {2, 2},                    // the 30-day row is gone already; two more go
      {-max, 0}                  // negative: off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    // The cutoff is measured from the store's clock, so it is reset before each prune.
    clock_.set(now);
    // Only the age limit is set; the two count limits are 0, which disables them.
    auto pruned = prune_message_log(*store_, {c.days, 0, 0});
    ASSERT_TRUE(pruned.has_value()) << pruned.error().to_string();
    EXPECT_EQ(*pruned, (PruneCounts{c.deleted, 0, 0}));
  }
  // Only the rows exactly at now − 2 days and at now survive all the cases.
  EXPECT_EQ(query_column(*store_, "SELECT ts FROM message_log ORDER BY ts"),
            std::to_string(now - 2 * kDay) + "|" + std::to_string(now));
}

// One day before min + 5 would fall below the smallest int64. The cutoff stops at the minimum
// instead, and the row at exactly that minimum is kept.
TEST_F(MessageLogTest, AgeCutSaturatesBelowTheSmallestTime) {
  add(std::numeric_limits<std::int64_t>::min(), outbound("b1", {}));
  clock_.set(std::numeric_limits<std::int64_t>::min() + 5);
  EXPECT_EQ(prune_message_log(*store_, {1, 0, 0}), (PruneCounts{0, 0, 0}));
  EXPECT_EQ(targets(), "g1");
}

TEST_F(MessageLogTest, CountCutsKeepTheNewestByTimeThenInsertOrder) {
  struct Row {
    std::int64_t ts;
    std::optional<std::string> app;
    const char* label;
  };
  // a20x and a20y share ts 20, so ties are broken by insert order. Rows without an app have no
  // per-app group.
  const Row rows[] = {{10, "a", "a10"}, {20, "a", "a20x"},       {20, "a", "a20y"},
                      {15, "b", "b15"}, {5, std::nullopt, "n5"}, {30, std::nullopt, "n30"}};
  struct Case {
    RetentionPolicy policy;
    PruneCounts counts;
    const char* kept;  // in insertion order
  };
  // The second policy value is the total keep and the third the per-app keep; the counts are (age,
  // per-app, total) deletions. Example {-1, 3, 1}: keeping 1 per app removes a10 and a20x, leaving
  // a20y, b15, n5 and n30. Keeping 3 overall then removes the oldest, n5, giving counts {0, 2, 1}.
  // Values of 0 or below disable a count cut.
  const Case cases[] = {
      {{-1, 0, 0}, {0, 0, 0}, "a10|a20x|a20y|b15|n5|n30"},
      {{-1, 0, 1}, {0, 2, 0}, "a20y|b15|n5|n30"},
      {{-1, 0, 2}, {0, 1, 0}, "a20x|a20y|b15|n5|n30"},
      {{-1, -5, -5}, {0, 0, 0}, "a10|a20x|a20y|b15|n5|n30"},
      {{-1, 2, 0}, {0, 0, 4}, "a20y|n30"},
      {{-1, 3, 0}, {0, 0, 3}, "a20x|a20y|n30"},
      {{-1, 3, 1}, {0, 2, 1}, "a20y|b15|n30"},  // per app first, then the total
      {{-1, 100, 100}, {0, 0, 0}, "a10|a20x|a20y|b15|n5|n30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.policy.keep_total << "/" << c.policy.keep_per_app);
    ASSERT_TRUE(
        store_->with_connection([](Connection& db) { return db.exec("DELETE FROM message_log"); }));
    for (const auto& row : rows) {
      // Written as sent with no audit id so reconciliation plays no part; only app, target and ts
      // vary.
      auto entry = outbound("b1", {}, kStatusSent);
      entry.app = row.app;
      entry.target = row.label;
      add(row.ts, entry);
    }
    auto pruned = prune_message_log(*store_, c.policy);
    ASSERT_TRUE(pruned.has_value()) << pruned.error().to_string();
    EXPECT_EQ(*pruned, c.counts);
    EXPECT_EQ(targets(), c.kept);
  }
}

// ---- queries --------------------------------------------------------------------------------

// Rows (ts, bot, app, direction, status, scene, correlation, audit), labelled by target.
class MessageQueriesTest : public MessageLogTest {
 protected:
  void SetUp() override {
    MessageLogTest::SetUp();
    struct Row {
      std::int64_t ts;
      const char* bot;
      std::optional<std::string> app;
      const char* direction;
      const char* status;
      const char* scene;
      std::optional<std::string> correlation_id;
      std::optional<std::string> audit_id;
      const char* label;
    };
    // r99 lies just outside the stats range of 100–200 and r201 just after it. r120a and r120b
    // share a ts to show the tie order. r150 has an empty scene and correlation id. Inbound rows
    // carry no app.
    const Row rows[] = {
        {99, "b1", std::nullopt, "in", "received", "c2c", "c1", std::nullopt, "r99"},
        {100, "b1", std::nullopt, "in", "received", "group", "c1", std::nullopt, "r100"},
        {105, "b1", "echo", "out", "sent", "group", "c1", std::nullopt, "r105"},
        {119, "b2", "echo", "out", "error", "c2c", std::nullopt, "A", "r119"},
        {120, "b2", "echo", "out", "pending", "c2c", std::nullopt, "B", "r120a"},
        {120, "b2", std::nullopt, "out", "sent", "c2c", std::nullopt, std::nullopt, "r120b"},
        {150, "b1", "dice", "out", "sent", "", "", std::nullopt, "r150"},
        {200, "b1", std::nullopt, "in", "received", "group", std::nullopt, std::nullopt, "r200"},
        {201, "b2", "dice", "out", "sent", "group", std::nullopt, std::nullopt, "r201"},
    };
    for (const auto& r : rows) {
      add(r.ts, {.bot_id = r.bot,
                 .scene = r.scene,
                 .target = r.label,
                 .app = r.app,
                 .correlation_id = r.correlation_id,
                 .audit_id = r.audit_id,
                 .direction = r.direction,
                 .status = r.status});
    }
  }
};

template <class T>
std::vector<T> sorted(std::vector<T> v) {
  // Orders by direction then status only, which is enough where the compared rows already share
  // bot or bucket.
  std::sort(v.begin(), v.end(), [](const T& a, const T& b) {
    return std::tie(a.direction, a.status) < std::tie(b.direction, b.status);
  });
  return v;
}

TEST_F(MessageQueriesTest, StatsCountPerBotAndPerOutboundAppWithInclusiveEnds) {
  // Both ends are inclusive: r100 and r200 count, r99 and r201 do not. That is why b2 has one sent
  // row (r120b), not two.
  auto stats = query_message_stats(*store_, 100, 200);
  ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
  auto per_bot = stats->per_bot;
  std::sort(per_bot.begin(), per_bot.end(), [](const auto& a, const auto& b) {
    return std::tie(a.bot_id, a.direction, a.status) < std::tie(b.bot_id, b.direction, b.status);
  });
  EXPECT_EQ(per_bot, (std::vector<BotStatusCount>{{"b1", "in", "received", 2},
                                                  {"b1", "out", "sent", 2},
                                                  {"b2", "out", "error", 1},
                                                  {"b2", "out", "pending", 1},
                                                  {"b2", "out", "sent", 1}}));
  auto per_app = stats->per_app;
  std::sort(per_app.begin(), per_app.end(), [](const auto& a, const auto& b) {
    return std::tie(a.app, a.status) < std::tie(b.app, b.status);
  });
  // Rows with no app, r120b and every inbound row, do not appear in the per-app counts.
  EXPECT_EQ(
      per_app,
      (std::vector<AppStatusCount>{
          {"dice", "sent", 1}, {"echo", "error", 1}, {"echo", "pending", 1}, {"echo", "sent", 1}}));

  auto single = query_message_stats(*store_, 120, 120);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(sorted(single->per_bot),
            (std::vector<BotStatusCount>{{"b2", "out", "pending", 1}, {"b2", "out", "sent", 1}}));
  // r120b has no app, so only r120a appears here.
  EXPECT_EQ(single->per_app, (std::vector<AppStatusCount>{{"echo", "pending", 1}}));

  // A start after the end gives empty results, not an error.
  auto reversed = query_message_stats(*store_, 200, 100);
  ASSERT_TRUE(reversed.has_value());
  EXPECT_TRUE(reversed->per_bot.empty());
  EXPECT_TRUE(reversed->per_app.empty());
}

TEST_F(MessageQueriesTest, SeriesGroupsByBucketInAscendingOrder) {
  // The arguments are bucket width 50, start 100 and end INT64_MAX. Each ts is rounded down to a
  // multiple of the width: 105, 119 and 120 fall in bucket 100, 150 in bucket 150, and 200 and 201
  // in bucket 200. r99 is before the start.
  auto series = query_message_series(*store_, 50, 100, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(series.has_value()) << series.error().to_string();
  std::vector<std::int64_t> buckets;
  for (const auto& row : *series) buckets.push_back(row.bucket);
  EXPECT_TRUE(std::is_sorted(buckets.begin(), buckets.end()));

  std::vector<SeriesCount> b100, b150, b200;
  for (const auto& row : *series) {
    (row.bucket == 100 ? b100 : row.bucket == 150 ? b150 : b200).push_back(row);
  }
  EXPECT_EQ(sorted(b100), (std::vector<SeriesCount>{{100, "in", "received", 1},
                                                    {100, "out", "error", 1},
                                                    {100, "out", "pending", 1},
                                                    {100, "out", "sent", 2}}));
  EXPECT_EQ(b150, (std::vector<SeriesCount>{{150, "out", "sent", 1}}));
  EXPECT_EQ(sorted(b200),
            (std::vector<SeriesCount>{{200, "in", "received", 1}, {200, "out", "sent", 1}}));
  // 4 + 1 + 2 rows: one per (bucket, direction, status) group.
  EXPECT_EQ(series->size(), 7u);

  // With width 1 each bucket is the ts itself; the range 119–120 includes both ends.
  auto ends = query_message_series(*store_, 1, 119, 120);
  ASSERT_TRUE(ends.has_value());
  EXPECT_EQ(sorted(*ends),
            (std::vector<SeriesCount>{
                {119, "out", "error", 1}, {120, "out", "pending", 1}, {120, "out", "sent", 1}}));
}

TEST_F(MessageQueriesTest, SeriesRefusesABucketWidthBelowOne) {
  for (const std::int64_t width :
       {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    auto series = query_message_series(*store_, width, 0, 1000);
    ASSERT_FALSE(series.has_value());
    // The error message repeats the rejected width, including INT64_MIN.
    EXPECT_EQ(series.error().to_string(),
              "存储错误: 时间桶宽度必须为正数: " + std::to_string(width));
  }
}

TEST_F(MessageQueriesTest, RecentEventsApplyEveryFilterNewestFirst) {
  struct Case {
    const char* name;
    RecentEventsFilter filter;
    const char* labels;
  };
  // Rows come newest first, and rows with equal ts come later-insert first. after_ms is exclusive
  // and until_ms inclusive. String filters match exactly, an empty string included, and a nullopt
  // field applies no filter. The quoted bot id matches nothing, so it is compared as a value.
  const Case cases[] = {
      {"no filter", {}, "r201|r200|r150|r120b|r120a|r119|r105|r100|r99"},
      {"limit", {.limit = 3}, "r201|r200|r150"},
      {"equal ts: later insert first", {.after_ms = 119, .until_ms = 120}, "r120b|r120a"},
      {"after is exclusive, until inclusive",
       {.after_ms = 100, .until_ms = 150},
       "r150|r120b|r120a|r119|r105"},
      {"bot", {.bot_id = "b2"}, "r201|r120b|r120a|r119"},
      {"app", {.app = "echo"}, "r120a|r119|r105"},
      {"direction", {.direction = "in"}, "r200|r100|r99"},
      {"direction is exact", {.direction = "IN"}, ""},
      {"scene", {.scene = "c2c"}, "r120b|r120a|r119|r99"},
      {"empty scene is a filter too", {.scene = ""}, "r150"},
      {"correlation", {.correlation_id = "c1"}, "r105|r100|r99"},
      {"audit", {.audit_id = "B"}, "r120a"},
      {"combined",
       {.after_ms = 99,
        .until_ms = 200,
        .bot_id = "b1",
        .direction = "in",
        .scene = "group",
        .limit = 1},
       "r200"},
      {"all filters",
       {.after_ms = 0,
        .until_ms = 1000,
        .bot_id = "b2",
        .app = "echo",
        .direction = "out",
        .scene = "c2c",
        .correlation_id = std::nullopt,
        .audit_id = "A"},
       "r119"},
      {"value with quote is data", {.bot_id = "b1' OR '1'='1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = query_recent_events(*store_, c.filter);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    std::string labels;
    // Joins the targets with "|", giving "" when no row matched.
    for (const auto& row : *rows) labels += (labels.empty() ? "" : "|") + row.target;
    EXPECT_EQ(labels, c.labels);
  }
}

// The two counts of the statistics read one snapshot: while rows of one bot and one app are
// committed one by one beside the reads, the bot's replies and the app's replies agree in every
// answer (a commit between the two counts would show one more on one side).
TEST_F(MessageLogTest, StatsCountBothSidesFromOneSnapshotWhileRowsAreCommitted) {
  // Each committed row adds one to b1's out/sent count and one to echo's sent count. A read that
  // took its two counts at different moments could therefore show unequal sums.
  constexpr int kRows = 3000;
  std::atomic<bool> writing{true};
  // The writer returns the first error's text, or an empty string once all rows are in.
  auto writer = std::async(std::launch::async, [&]() -> std::string {
    for (int i = 0; i < kRows; ++i) {
      auto written = store_->with_log_connection([&](Connection& db) {
        return db.exec(
            "INSERT INTO message_log (ts, bot_id, app, direction, scene, target, status) "
            "VALUES (1000, 'b1', 'echo', 'out', 'group', 'g1', 'sent')");
      });
      if (!written) {
        writing = false;
        return written.error().to_string();
      }
    }
    writing = false;
    return "";
  });
  int reads = 0;
  std::string torn;
  // reads == 0 forces at least one read even if the writer finishes before the loop starts; the
  // loop also stops at the first mismatch.
  while (torn.empty() && (writing || reads == 0)) {
    auto stats = query_message_stats(*store_, 0, std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    ++reads;
    std::int64_t bot = 0;
    std::int64_t app = 0;
    for (const auto& row : stats->per_bot) bot += row.count;
    for (const auto& row : stats->per_app) app += row.count;
    if (bot != app)
      torn = "read " + std::to_string(reads) + ": the bot counted " + std::to_string(bot) +
             " replies, the app " + std::to_string(app);
  }
  writing = false;
  // get() waits for the writer, so the final count below sees every committed row.
  EXPECT_EQ(writer.get(), "");
  EXPECT_EQ(torn, "");
  auto last = query_message_stats(*store_, 0, std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(last.has_value());
  ASSERT_EQ(last->per_app.size(), 1u);
  // After the writer ends, all 3000 rows are counted under the single echo/sent group.
  EXPECT_EQ(last->per_app[0].count, kRows) << "after " << reads << " reads";
}

TEST_F(MessageQueriesTest, QueriesFailOnAValueOfTheWrongType) {
  // raw_exec writes straight to the file, storing a BLOB in detail that the store's typed reads
  // must reject.
  raw_exec(path(),
           "INSERT INTO message_log (ts, bot_id, app, direction, scene, target, status, detail) "
           "VALUES (110, 'b1', NULL, 'in', 'group', 'bad', 'received', x'00')");
  auto rows = query_recent_events(*store_, {});
  ASSERT_FALSE(rows.has_value());
  // The error names the column by position and name.
  EXPECT_TRUE(rows.error().to_string().starts_with("存储错误: 列 7 (detail) 类型不符"))
      << rows.error().to_string();

  // With detail cleared, bot_id becomes a BLOB so the stats query hits the mismatch instead.
  raw_exec(path(), "UPDATE message_log SET detail = NULL, bot_id = x'6231' WHERE target = 'bad'");
  auto stats = query_message_stats(*store_, 0, 1000);
  ASSERT_FALSE(stats.has_value());
  EXPECT_NE(stats.error().message.find("应为 TEXT，实为 BLOB"), std::string::npos);

  // A REAL ts (110.5) in an INTEGER column makes both the event query and the bucketing fail.
  raw_exec(path(), "UPDATE message_log SET bot_id = 'b1', ts = 110.5 WHERE target = 'bad'");
  EXPECT_FALSE(query_recent_events(*store_, {}).has_value());
  EXPECT_FALSE(query_message_series(*store_, 10, 0, 1000).has_value())
      << "a REAL ts makes the bucket a non-integer";
}

}  // namespace
}  // namespace velkor::store
