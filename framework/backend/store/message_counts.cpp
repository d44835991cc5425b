/*
 * Keeps a table of message-log row counts per 600,000 ms slot, keyed by bot, whether an app is
 * set, app, direction and status, so statistics can add up slots instead of scanning rows.
 * Triggers on message_log adjust the counts on each insert, delete and update, and rows with a
 * negative ts are left out throughout. ensure_message_counts builds the table and triggers,
 * backfilled from existing rows, whenever any of the four objects is missing. split_by_slots then
 * divides a queried span into whole slots served by the counts and edge spans that must be counted
 * from the rows.
 */
#include "store/message_counts.h"

#include <limits>

#include "store/try.h"

namespace velkor::store {
namespace {

// The four schema objects; message_counts_ready reports ready only when all of them exist.
constexpr const char* kObjects[] = {"message_log_counts", "message_log_counts_insert",
                                    "message_log_counts_delete", "message_log_counts_update"};

// The slot key of a row: `r` is "new" or "old".
#define VELKOR_SLOT_KEY(r)                                                                      \
  r ".ts - " r ".ts % 600000, " r ".bot_id, " r ".app IS NOT NULL, coalesce(" r ".app, ''), " r \
    ".direction, " r ".status"
// Finds the counts row that a row falls into; has_app keeps a NULL app apart from an empty one,
// since app is stored as coalesce(app, '').
#define VELKOR_SLOT_MATCH(r)                                                        \
  "slot = " r ".ts - " r ".ts % 600000 AND bot_id = " r ".bot_id AND has_app = (" r \
  ".app IS NOT NULL) AND app = coalesce(" r ".app, '') AND direction = " r          \
  ".direction AND status = " r ".status"

// Triggers go before the table, so a rebuild starts from nothing whichever objects were left over.
constexpr const char* kDropAll = R"sql(
DROP TRIGGER IF EXISTS message_log_counts_insert;
DROP TRIGGER IF EXISTS message_log_counts_delete;
DROP TRIGGER IF EXISTS message_log_counts_update;
DROP TABLE IF EXISTS message_log_counts;
)sql";

// A delete only lowers n, so slots may remain with n at zero; an update takes the row's count out
// of its old slot and adds it to its new one.
constexpr const char* kCreateAll =
    "CREATE TABLE message_log_counts ("
    "  slot INTEGER NOT NULL, bot_id TEXT NOT NULL, has_app INTEGER NOT NULL,"
    "  app TEXT NOT NULL, direction TEXT NOT NULL, status TEXT NOT NULL, n INTEGER NOT NULL,"
    "  PRIMARY KEY (slot, bot_id, has_app, app, direction, status)) WITHOUT ROWID;"
    "INSERT INTO message_log_counts "
    "  SELECT ts - ts % 600000, bot_id, app IS NOT NULL, coalesce(app, ''), direction, status,"
    "  COUNT(*) FROM message_log WHERE ts >= 0 GROUP BY 1, 2, 3, 4, 5, 6;"
    "CREATE TRIGGER message_log_counts_insert AFTER INSERT ON message_log WHEN new.ts >= 0 "
    "BEGIN INSERT INTO message_log_counts VALUES (" VELKOR_SLOT_KEY("new") ", 1) "
    "  ON CONFLICT DO UPDATE SET n = n + 1; END;"
    "CREATE TRIGGER message_log_counts_delete AFTER DELETE ON message_log WHEN old.ts >= 0 "
    "BEGIN UPDATE message_log_counts SET n = n - 1 WHERE " VELKOR_SLOT_MATCH("old") "; END;"
    "CREATE TRIGGER message_log_counts_update "
    "AFTER UPDATE OF ts, bot_id, app, direction, status ON message_log "
    "BEGIN UPDATE message_log_counts SET n = n - 1 WHERE old.ts >= 0 AND " VELKOR_SLOT_MATCH(
        "old") ";"
    "  INSERT INTO message_log_counts SELECT " VELKOR_SLOT_KEY("new") ", 1 WHERE new.ts >= 0 "
    "  ON CONFLICT DO UPDATE SET n = n + 1; END;";

#undef VELKOR_SLOT_KEY
#undef VELKOR_SLOT_MATCH

static_assert(kCountSlotMs == 600'000, "the SQL above spells the slot width out");

}  // namespace

std::expected<bool, StoreError> message_counts_ready(Connection& db) {
  auto stmt = db.prepare_cached(
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('message_log_counts', "
      "'message_log_counts_insert', 'message_log_counts_delete', 'message_log_counts_update')");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  auto count = stmt->column_int64(0);
  if (!count) return std::unexpected(count.error());
  return *count == static_cast<std::int64_t>(std::size(kObjects));
}

std::expected<void, StoreError> ensure_message_counts(Connection& db) {
  auto ready = message_counts_ready(db);
  if (!ready) return std::unexpected(ready.error());
  if (*ready) return {};
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  VELKOR_STORE_TRY(db.exec(kDropAll));
  VELKOR_STORE_TRY(db.exec(kCreateAll));
  return tx->commit();
}

// Example: from 100, to 1,500,000 gives rows 100 to 599,999, the one slot starting at 600,000, and
// rows 1,200,000 to 1,500,000.
SplitSpan split_by_slots(std::int64_t from, std::int64_t to) {
  SplitSpan split;
  if (from > to) return split;
  // Counts exclude negative ts, so that part always comes from the rows.
  if (from < 0) {
    split.rows.push_back({from, std::min<std::int64_t>(to, -1)});
    if (to < 0) return split;
    from = 0;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Rounding from up to the next slot start could overflow here, so the whole span is counted from
  // rows.
  if (from > kMax - kCountSlotMs) {
    split.rows.push_back({from, to});
    return split;
  }
  // The first slot that starts at or after `from`, and the end (exclusive) of the last slot that
  // ends at or before `to`.
  const std::int64_t first =
      from % kCountSlotMs == 0 ? from : from - from % kCountSlotMs + kCountSlotMs;
  // When to is the maximum, to + 1 would overflow, so it rounds down instead.
  const std::int64_t end = to == kMax ? to - to % kCountSlotMs : (to + 1) - (to + 1) % kCountSlotMs;
  // No whole slot fits, as when the span lies inside a single slot.
  if (first >= end) {
    split.rows.push_back({from, to});
    return split;
  }
  if (from < first) split.rows.push_back({from, first - 1});
  split.slots = TimeSpan{first, end - kCountSlotMs};
  if (end <= to) split.rows.push_back({end, to});
  return split;
}

}  // namespace velkor::store
