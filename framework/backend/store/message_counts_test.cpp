// The statistics read whole ten-minute slots from the running counts and the rest from the rows;
// whatever the range and whatever happened to the rows, they must equal a plain GROUP BY over
// the rows.
#include "store/message_counts.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <tuple>

#include "store/message_log.h"
#include "testing/store_test_support.h"

namespace velkor::store {
namespace {

using test::query_column;
using test::raw_exec;
using test::TempDir;

constexpr std::int64_t kSlot = kCountSlotMs;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kBase = 1'700'000'400'000;  // a slot start

// The plain GROUP BY over the rows, as "key=count" lines in key order.
std::string plain(Store& store, const std::string& select, const std::string& where,
                  const std::string& group) {
  // Builds SELECT <select> || '=' || COUNT(*) grouped and ordered by `group`, then joins the lines
  // with ';' through group_concat, so the text has the same form joined() gives the query results;
  // || turns integer buckets and counts into text.
  return query_column(store, "SELECT group_concat(line, ';') FROM (SELECT " + select +
                                 " || '=' || COUNT(*) AS line FROM message_log WHERE " + where +
                                 " GROUP BY " + group + " ORDER BY " + group + ")");
}

// Both ends are inclusive, as in the queries under test.
std::string range_where(std::int64_t from, std::int64_t to) {
  return "ts >= " + std::to_string(from) + " AND ts <= " + std::to_string(to);
}

// An empty list gives the text NULL, the form the comparison expects when plain matches no rows
// and group_concat yields SQL NULL.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : ";") + line;
  return out.empty() ? "NULL" : out;
}

// Every test starts from the 33 rows written in SetUp through record_message and
// apply_audit_result.
class MessageCountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(dir_.path() / "velkor.db", clock_);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    store_ = *opened;
    // Rows on and around slot edges, a negative time, NULL and empty apps, and an outbound row
    // held for audit that a later result settles (an UPDATE of its status).
    const std::int64_t times[] = {-kSlot - 1,
                                  -1,
                                  0,
                                  kBase - 1,
                                  kBase,
                                  kBase + 1,
                                  kBase + kSlot - 1,
                                  kBase + kSlot,
                                  kBase + 7 * kSlot + 5,
                                  kBase + 36 * kSlot};
    // n runs from 0 to 29, three rows per time, and its residues pick the fields: odd n is
    // outbound, n % 3 == 0 is bot b1, n % 4 gives a NULL, empty or echo app, and an outbound n
    // divisible by 5 is an error. For n = 5: outbound, b2, app "", error.
    int n = 0;
    for (const std::int64_t ts : times) {
      for (int k = 0; k < 3; ++k, ++n) {
        clock_.set(ts);
        const bool out = n % 2 == 1;
        MessageLogEntry entry{
            .bot_id = n % 3 == 0 ? "b1" : "b2",
            .scene = "group",
            .target = std::to_string(n),
            .app = n % 4 == 0   ? std::nullopt
                   : n % 4 == 1 ? std::optional<std::string>("")
                                : std::optional<std::string>("echo"),
            .direction = out ? kDirectionOut : kDirectionIn,
            .status = out ? (n % 5 == 0 ? kStatusError : kStatusSent) : kStatusReceived};
        ASSERT_TRUE(record_message(*store_, entry));
      }
    }
    // Two pending outbound rows with audit id a-1 at kBase + 2; no result exists yet, so both stay
    // pending.
    clock_.set(kBase + 2);
    auto held = MessageLogEntry{.bot_id = "b1",
                                .scene = "group",
                                .target = "held",
                                .app = "echo",
                                .audit_id = "a-1",
                                .direction = kDirectionOut,
                                .status = kStatusPending};
    ASSERT_TRUE(record_message(*store_, held));
    ASSERT_TRUE(record_message(*store_, held));
    clock_.set(kBase + 3);
    auto result = MessageLogEntry{.bot_id = "b1",
                                  .scene = "audit",
                                  .target = "g",
                                  .audit_id = "a-1",
                                  .direction = kDirectionIn,
                                  .status = kStatusReceived};
    // Settles both held rows to error, an UPDATE of status the counts must follow, and adds the
    // result's own inbound row at kBase + 3.
    ASSERT_EQ(apply_audit_result(*store_, result, false), 2);
  }

  void expect_same_as_rows(std::int64_t from, std::int64_t to) {
    SCOPED_TRACE("range " + std::to_string(from) + " .. " + std::to_string(to));
    auto stats = query_message_stats(*store_, from, to);
    ASSERT_TRUE(stats.has_value()) << stats.error().to_string();
    std::vector<std::string> bots;
    for (const auto& r : stats->per_bot) {
      bots.push_back(r.bot_id + "|" + r.direction + "|" + r.status + "=" + std::to_string(r.count));
    }
    EXPECT_EQ(joined(bots), plain(*store_, "bot_id || '|' || direction || '|' || status",
                                  range_where(from, to), "bot_id, direction, status"));
    std::vector<std::string> apps;
    for (const auto& r : stats->per_app) {
      apps.push_back(r.app + "|" + r.status + "=" + std::to_string(r.count));
    }
    EXPECT_EQ(
        joined(apps),
        plain(*store_, "app || '|' || status",
              range_where(from, to) + " AND direction = 'out' AND app IS NOT NULL", "app, status"));
    // kSlot and 6 * kSlot are whole numbers of slots, so the series reads the counts; 60'000 and 7
    // are not, so it reads only the rows. Both paths must match the rows.
    for (const std::int64_t width : {kSlot, 6 * kSlot, std::int64_t{60'000}, std::int64_t{7}}) {
      SCOPED_TRACE("bucket " + std::to_string(width));
      auto series = query_message_series(*store_, width, from, to);
      ASSERT_TRUE(series.has_value()) << series.error().to_string();
      std::vector<std::string> lines;
      for (const auto& r : *series) {
        lines.push_back(std::to_string(r.bucket) + "|" + r.direction + "|" + r.status + "=" +
                        std::to_string(r.count));
      }
      // Uses the same truncating division as the query; for ts = -kSlot - 1 and width kSlot it
      // gives bucket -kSlot.
      const std::string bucket = "(ts / " + std::to_string(width) + ") * " + std::to_string(width);
      EXPECT_EQ(joined(lines),
                plain(*store_, "(" + bucket + ") || '|' || direction || '|' || status",
                      range_where(from, to), "(" + bucket + "), direction, status"));
    }
  }

  // The ranges cover the int64 extremes, ranges wholly below zero, whole slots, edges just inside
  // and outside a slot, a single instant, from > to, and a range past every row.
  void expect_every_range_same_as_rows() {
    const std::pair<std::int64_t, std::int64_t> ranges[] = {
        {kMin, kMax},
        {0, kMax},
        {kMin, -1},
        {-kSlot, kSlot},
        {kBase, kBase + kSlot - 1},      // exactly one slot
        {kBase + 1, kBase + kSlot},      // one slot's width, across an edge
        {kBase - 1, kBase + 2 * kSlot},  // two whole slots and an end on each side
        {kBase, kBase + 36 * kSlot},     // many slots, the last row on the upper end
        {kBase + 2, kBase + 2},
        {kBase + 5, kBase + 1},  // empty
        {kMax - 5, kMax},
    };
    for (const auto& [from, to] : ranges) expect_same_as_rows(from, to);
  }

  TempDir dir_;
  core::ManualClock clock_{1'000};
  std::shared_ptr<Store> store_;
};

TEST_F(MessageCountsTest, StatisticsEqualAPlainCountOverTheRows) {
  expect_every_range_same_as_rows();
}

TEST_F(MessageCountsTest, CountsFollowDeletesAndUpdatesOfTheRows) {
  // With now at kBase + 40 slots, days = 1 puts the cutoff at kBase - 62'400'000, removing the
  // rows at and below zero; the per-app and total cuts then remove more.
  clock_.set(kBase + 40 * kSlot);
  RetentionPolicy policy{.days = 1, .keep_total = 12, .keep_per_app = 4};
  ASSERT_TRUE(prune_message_log(*store_, policy));
  // Slots left without rows are gone.
  EXPECT_EQ(query_column(*store_, "SELECT COUNT(*) FROM message_log_counts WHERE n <= 0"), "0");
  // Row '29' moves one slot up and loses its app, and the held rows, if the cuts kept them, change
  // bot. The counts must move rows between slots, has_app groups and bots.
  ASSERT_TRUE(store_->with_connection([](Connection& db) {
    return db.exec(
        "UPDATE message_log SET ts = ts + 600000, app = NULL WHERE target = '29';"
        "UPDATE message_log SET bot_id = 'b3' WHERE target = 'held'");
  }));
  expect_every_range_same_as_rows();
}

TEST_F(MessageCountsTest, MissingCountsAreRebuiltFromTheRowsAtOpen) {
  const auto path = dir_.path() / "velkor.db";
  // The store is closed before raw_exec edits its file.
  store_.reset();
  // A file written by a program that never kept counts, with rows added since.
  raw_exec(path,
           "DROP TRIGGER message_log_counts_insert;"
           "INSERT INTO message_log (ts, bot_id, direction, scene, target, status) "
           "VALUES (1700000400001, 'b9', 'in', 'group', 'x', 'received');");
  // The missing trigger must make the open rebuild the counts from the rows; with the old counts,
  // the b9 row at kBase + 1 would be missing from every range that reads the slot at kBase.
  auto reopened = open_store(path, clock_);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  store_ = *reopened;
  expect_every_range_same_as_rows();
}

// For 5 .. 3 * kSlot + 2, the first whole slot starts at kSlot and the last one ending by the
// upper end starts at 2 * kSlot, leaving 5 .. kSlot - 1 and 3 * kSlot .. 3 * kSlot + 2 for the
// rows.
TEST(MessageCountsSplit, WholeSlotsFromTheCountsAndTheRestFromTheRows) {
  struct Case {
    std::int64_t from, to;
    std::optional<std::pair<std::int64_t, std::int64_t>> slots;
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;
  };
  // Negative parts always go to the rows, from > to gives nothing, and the slot holding kMax would
  // end past the int64 range, so it is never whole.
  const Case cases[] = {
      {0, kSlot - 1, {{0, 0}}, {}},
      {1, kSlot, std::nullopt, {{1, kSlot}}},
      {5, 3 * kSlot + 2, {{kSlot, 2 * kSlot}}, {{5, kSlot - 1}, {3 * kSlot, 3 * kSlot + 2}}},
      {-3, 2 * kSlot - 1, {{0, kSlot}}, {{-3, -1}}},
      {kMin, -1, std::nullopt, {{kMin, -1}}},
      {9, 8, std::nullopt, {}},
      {kMax - 1, kMax, std::nullopt, {{kMax - 1, kMax}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " .. " + std::to_string(c.to));
    const SplitSpan split = split_by_slots(c.from, c.to);
    // Presence is compared first, so the slot bounds are read only when both sides have them.
    ASSERT_EQ(split.slots.has_value(), c.slots.has_value());
    if (c.slots) {
      EXPECT_EQ(split.slots->from, c.slots->first);
      EXPECT_EQ(split.slots->to, c.slots->second);
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;
    for (const auto& span : split.rows) rows.emplace_back(span.from, span.to);
    EXPECT_EQ(rows, c.rows);
  }
}

}  // namespace
}  // namespace velkor::store
