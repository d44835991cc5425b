/*
 * Writes, prunes and reads the message log. Most entries go straight to the store's
 * append_log_row. An outbound pending entry with an audit id is written in a transaction that
 * first looks for an earlier audit result, and apply_audit_result settles still-pending rows when
 * the result comes second. Pruning runs up to three deletes and then drops counts that reached
 * zero. The statistics reads first apply journalled rows, then, inside one read transaction, check
 * whether the running counts exist and let count_groups add whole-slot counts and leftover row
 * counts per group; the recent-events query builds its WHERE from the filters present.
 */
#include "store/message_log.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/saturating.h"
#include "store/message_counts.h"
#include "store/row_journal.h"
#include "store/try.h"

namespace velkor::store {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// Used when policy.days is 0.
constexpr std::int64_t kDefaultRetentionDays = 30;

// The row of `entry`, with `status` and `detail` in place of the entry's own (views of the
// entry's texts: no copy is made).
LogRowView log_row(const MessageLogEntry& entry, std::string_view status,
                   const std::optional<std::string>& detail) {
  // The views borrow from entry and detail, so the row must be written before those strings go; a
  // temporary detail, as in record_pending_with_audit, lives until the end of the full call that
  // passes it.
  auto viewed = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  };
  return {.bot_id = entry.bot_id,
          .app = viewed(entry.app),
          .direction = entry.direction,
          .scene = entry.scene,
          .target = entry.target,
          .status = status,
          .detail = viewed(detail),
          .correlation_id = viewed(entry.correlation_id),
          .audit_id = viewed(entry.audit_id)};
}

// Inserts the row at once (the table's next id, the clock's now).
std::expected<void, StoreError> insert_message_log_row(Connection& db, const MessageLogEntry& entry,
                                                       std::string_view status,
                                                       const std::optional<std::string>& detail) {
  LogRowView row = log_row(entry, status, detail);
  // The ts is taken from the connection's clock here, inside the caller's transaction.
  row.ts = db.now_ms();
  return insert_log_row(db, row);
}

// Before a read of the log: the rows journalled so far go into the table. When they cannot (a
// full database, reported in the log) the read shows the table as it is; they follow later.
void see_journalled_rows(Store& store) { (void)store.apply_journalled_rows(); }

// An empty audit id counts as none, so such entries skip both audit paths.
bool has_audit_id(const MessageLogEntry& entry) {
  return entry.audit_id.has_value() && !entry.audit_id->empty();
}

// The detail of the newest audit-result row for the entry's bot and audit id, if any.
std::expected<std::optional<std::string>, StoreError> earlier_audit_result(
    Connection& db, const MessageLogEntry& entry) {
  // Only inbound rows whose detail is one of the two audit event names match; ORDER BY id DESC
  // picks the newest when several arrived.
  auto stmt = db.prepare(
      "SELECT detail FROM message_log WHERE bot_id = ?1 AND audit_id = ?2 AND direction = 'in' "
      "AND detail IN ('MESSAGE_AUDIT_PASS', 'MESSAGE_AUDIT_REJECT') ORDER BY id DESC LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  VELKOR_STORE_TRY(stmt->bind_text(1, entry.bot_id));
  VELKOR_STORE_TRY(stmt->bind_text(2, *entry.audit_id));
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // No row: no result has arrived yet.
  if (!*row) return std::nullopt;
  return stmt->column_text(0);
}

std::expected<void, StoreError> record_pending_with_audit(Connection& db,
                                                          const MessageLogEntry& entry) {
  // The lookup and the insert share one transaction, so the status written agrees with the result
  // seen.
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto result = earlier_audit_result(db, entry);
  if (!result) return std::unexpected(result.error());
  // When no result was found, *result is empty and equals neither event name, so the last branch
  // keeps the entry's own status and detail. A reject writes error with kAuditRejectedDetail; a
  // pass writes sent with no detail.
  if (*result == kAuditRejectEvent) {
    VELKOR_STORE_TRY(
        insert_message_log_row(db, entry, kStatusError, std::string(kAuditRejectedDetail)));
  } else if (*result == kAuditPassEvent) {
    VELKOR_STORE_TRY(insert_message_log_row(db, entry, kStatusSent, std::nullopt));
  } else {
    VELKOR_STORE_TRY(insert_message_log_row(db, entry, entry.status, entry.detail));
  }
  return tx->commit();
}

// db.changes() after the run is the number of rows the statement changed, which prune reports per
// cut.
std::expected<std::int64_t, StoreError> run_counting(Connection& db, std::string_view sql,
                                                     std::int64_t parameter) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  VELKOR_STORE_TRY(stmt->bind_int64(1, parameter));
  VELKOR_STORE_TRY(stmt->run());
  return db.changes();
}

std::expected<PruneCounts, StoreError> prune(Connection& db, const RetentionPolicy& policy) {
  PruneCounts counts;
  // A negative days skips the age cut. Example: now 100'000'000 and days 1 give cutoff 13'600'000;
  // a row at exactly 13'600'000 stays, since the test is ts < cutoff. The subtraction and
  // multiplication saturate instead of overflowing.
  if (policy.days >= 0) {
    const std::int64_t days = policy.days == 0 ? kDefaultRetentionDays : policy.days;
    const std::int64_t cutoff =
        core::saturating_sub(db.now_ms(), core::saturating_mul(days, kDayMs));
    auto n = run_counting(db, "DELETE FROM message_log WHERE ts < ?1", cutoff);
    if (!n) return std::unexpected(n.error());
    counts.by_age = *n;
  }
  if (policy.keep_per_app >= 1) {
    // ROW_NUMBER numbers each app's rows newest first (ts, then rowid), and rows numbered past
    // keep_per_app are deleted. Rows with a NULL app fall outside the partitions, while an empty
    // app forms its own. With keep_per_app = 4, an app with 6 rows loses its 2 oldest.
    auto n = run_counting(db,
                          "DELETE FROM message_log WHERE rowid IN ("
                          "SELECT rid FROM (SELECT rowid AS rid, ROW_NUMBER() OVER ("
                          "PARTITION BY app ORDER BY ts DESC, rowid DESC) AS rn "
                          "FROM message_log WHERE app IS NOT NULL) WHERE rn > ?1)",
                          policy.keep_per_app);
    if (!n) return std::unexpected(n.error());
    counts.by_app = *n;
  }
  if (policy.keep_total >= 1) {
    // LIMIT -1 means no limit in SQLite, so OFFSET skips the keep_total newest rows and deletes
    // all the rest.
    auto n = run_counting(db,
                          "DELETE FROM message_log WHERE rowid IN ("
                          "SELECT rowid FROM message_log ORDER BY ts DESC, rowid DESC "
                          "LIMIT -1 OFFSET ?1)",
                          policy.keep_total);
    if (!n) return std::unexpected(n.error());
    counts.by_total = *n;
  }
  // Slots whose rows are all gone.
  auto ready = message_counts_ready(db);
  if (!ready) return std::unexpected(ready.error());
  if (*ready) VELKOR_STORE_TRY(db.exec("DELETE FROM message_log_counts WHERE n = 0"));
  return counts;
}

// Runs `sql` (ranges bound to ?1 and ?2, `extra` to ?3 when set) over every part of
// [from_ms, to_ms], the whole slots from the counts and the rest from the rows, and adds the
// counts of each group (read by `read_key` from the first columns; the count is the last).
// Groups come out in key order, as SQLite's GROUP BY gives them; groups of no rows are left out.
template <class Key, class ReadKey>
std::expected<std::map<Key, std::int64_t>, StoreError> count_groups(
    Connection& db, const char* rows_sql, const char* slots_sql, std::int64_t from_ms,
    std::int64_t to_ms, std::optional<std::int64_t> extra, bool use_slots, ReadKey&& read_key) {
  // A std::map keeps the groups in key order, which for these text and integer keys matches the
  // order of SQLite's GROUP BY.
  std::map<Key, std::int64_t> counts;
  auto add = [&](const char* sql, TimeSpan span) -> std::expected<void, StoreError> {
    // The statement comes from the cache, so every parameter is bound again for each span; `extra`
    // is bound only when set, because only the series SQL has ?3.
    auto stmt = db.prepare_cached(sql);
    if (!stmt) return std::unexpected(stmt.error());
    VELKOR_STORE_TRY(stmt->bind_int64(1, span.from));
    VELKOR_STORE_TRY(stmt->bind_int64(2, span.to));
    if (extra) VELKOR_STORE_TRY(stmt->bind_int64(3, *extra));
    // The count is the last column in both SQL forms; the key reader takes the columns before it.
    const int count_column = stmt->column_count() - 1;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      auto key = read_key(*stmt);
      if (!key) return std::unexpected(key.error());
      auto count = stmt->column_int64(count_column);
      if (!count) return std::unexpected(count.error());
      // A group found in both the slot part and a row part has its counts added: for example, 4
      // from whole slots and 2 from leftover rows give 6.
      counts[std::move(*key)] += *count;
    }
  };
  if (!use_slots) {
    VELKOR_STORE_TRY(add(rows_sql, {from_ms, to_ms}));
  } else {
    // Whole slots are read from the counts table, and the leftover parts, including every part
    // below zero, from the rows. With no whole slot, only row spans are read.
    const SplitSpan split = split_by_slots(from_ms, to_ms);
    if (split.slots) VELKOR_STORE_TRY(add(slots_sql, *split.slots));
    for (const TimeSpan& span : split.rows) VELKOR_STORE_TRY(add(rows_sql, span));
  }
  // A count row of 0 can stay in the table until prune removes it, and it would make SUM(n) report
  // a group of 0. Dropping zeros keeps the result equal to a GROUP BY over the rows, which never
  // gives a 0 group.
  std::erase_if(counts, [](const auto& entry) { return entry.second == 0; });
  return counts;
}

template <std::size_t N>
std::expected<std::array<std::string, N>, StoreError> read_texts(const Statement& stmt) {
  std::array<std::string, N> texts;
  for (std::size_t i = 0; i < N; ++i) {
    auto text = stmt.column_text(static_cast<int>(i));
    if (!text) return std::unexpected(text.error());
    texts[i] = std::move(*text);
  }
  return texts;
}

std::expected<std::vector<BotStatusCount>, StoreError> count_per_bot(Connection& db,
                                                                     std::int64_t from_ms,
                                                                     std::int64_t to_ms,
                                                                     bool use_slots) {
  // The key is bot_id, direction and status in that order, as both SELECTs list them.
  auto counts = count_groups<std::array<std::string, 3>>(
      db,
      "SELECT bot_id, direction, status, COUNT(*) FROM message_log "
      "WHERE ts >= ?1 AND ts <= ?2 GROUP BY bot_id, direction, status",
      "SELECT bot_id, direction, status, SUM(n) FROM message_log_counts "
      "WHERE slot >= ?1 AND slot <= ?2 GROUP BY bot_id, direction, status",
      from_ms, to_ms, std::nullopt, use_slots, read_texts<3>);
  if (!counts) return std::unexpected(counts.error());
  std::vector<BotStatusCount> rows;
  for (auto& [key, count] : *counts) rows.push_back({key[0], key[1], key[2], count});
  return rows;
}

std::expected<std::vector<AppStatusCount>, StoreError> count_per_app(Connection& db,
                                                                     std::int64_t from_ms,
                                                                     std::int64_t to_ms,
                                                                     bool use_slots) {
  // has_app = 1 in the counts stands for app IS NOT NULL in the rows; an empty app counts as
  // having one.
  auto counts = count_groups<std::array<std::string, 2>>(
      db,
      "SELECT app, status, COUNT(*) FROM message_log "
      "WHERE ts >= ?1 AND ts <= ?2 AND direction = 'out' AND app IS NOT NULL "
      "GROUP BY app, status",
      "SELECT app, status, SUM(n) FROM message_log_counts "
      "WHERE slot >= ?1 AND slot <= ?2 AND direction = 'out' AND has_app = 1 "
      "GROUP BY app, status",
      from_ms, to_ms, std::nullopt, use_slots, read_texts<2>);
  if (!counts) return std::unexpected(counts.error());
  std::vector<AppStatusCount> rows;
  for (auto& [key, count] : *counts) rows.push_back({key[0], key[1], count});
  return rows;
}

}  // namespace

std::expected<void, StoreError> record_message(Store& store, const MessageLogEntry& entry) {
  // Only an outbound pending entry with a non-empty audit id needs the lookup of an earlier
  // result; it runs on the log connection in its own transaction.
  if (entry.direction == kDirectionOut && entry.status == kStatusPending && has_audit_id(entry)) {
    return store.with_log_connection(
        [&](Connection& db) { return record_pending_with_audit(db, entry); });
  }
  return store.append_log_row(log_row(entry, entry.status, entry.detail));
}

std::expected<std::int64_t, StoreError> apply_audit_result(Store& store,
                                                           const MessageLogEntry& entry,
                                                           bool passed) {
  // Without an audit id there is nothing to settle: the entry is recorded like any other and 0
  // rows are reported.
  if (!has_audit_id(entry)) {
    VELKOR_STORE_TRY(record_message(store, entry));
    return 0;
  }
  return store.with_log_connection([&](Connection& db) -> std::expected<std::int64_t, StoreError> {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    // Only outbound rows of the same bot and audit id that are still pending change; a repeated
    // result finds none and settles 0.
    auto stmt = db.prepare(
        "UPDATE message_log SET status = ?1, detail = ?2 WHERE bot_id = ?3 AND audit_id = ?4 "
        "AND direction = 'out' AND status = 'pending'");
    if (!stmt) return std::unexpected(stmt.error());
    VELKOR_STORE_TRY(stmt->bind_text(1, passed ? kStatusSent : kStatusError));
    if (passed) {
      VELKOR_STORE_TRY(stmt->bind_null(2));
    } else {
      VELKOR_STORE_TRY(stmt->bind_text(2, kAuditRejectedDetail));
    }
    VELKOR_STORE_TRY(stmt->bind_text(3, entry.bot_id));
    VELKOR_STORE_TRY(stmt->bind_text(4, *entry.audit_id));
    VELKOR_STORE_TRY(stmt->run());
    // Read before the insert below, whose own change would replace this count.
    const std::int64_t settled = db.changes();
    // The result row keeps the entry's own status and detail and commits together with the UPDATE.
    VELKOR_STORE_TRY(insert_message_log_row(db, entry, entry.status, entry.detail));
    VELKOR_STORE_TRY(tx->commit());
    return settled;
  });
}

std::expected<PruneCounts, StoreError> prune_message_log(Store& store,
                                                         const RetentionPolicy& policy) {
  return store.with_connection([&](Connection& db) { return prune(db, policy); });
}

std::expected<MessageStats, StoreError> query_message_stats(Store& store, std::int64_t from_ms,
                                                            std::int64_t to_ms) {
  // Journalled rows are applied first so the stats include them; if that fails, the stats show the
  // table as it is.
  see_journalled_rows(store);
  return store.with_read_connection([&](Connection& db) -> std::expected<MessageStats, StoreError> {
    // One read transaction: both counts read the same snapshot of the log.
    auto snapshot = Transaction::begin(db);
    if (!snapshot) return std::unexpected(snapshot.error());
    // Checked inside the snapshot, so the choice to read the counts and the counts themselves come
    // from the same state.
    auto use_slots = message_counts_ready(db);
    if (!use_slots) return std::unexpected(use_slots.error());
    MessageStats stats;
    auto per_bot = count_per_bot(db, from_ms, to_ms, *use_slots);
    if (!per_bot) return std::unexpected(per_bot.error());
    stats.per_bot = std::move(*per_bot);
    auto per_app = count_per_app(db, from_ms, to_ms, *use_slots);
    if (!per_app) return std::unexpected(per_app.error());
    stats.per_app = std::move(*per_app);
    return stats;
  });
}

std::expected<std::vector<SeriesCount>, StoreError> query_message_series(Store& store,
                                                                         std::int64_t bucket_ms,
                                                                         std::int64_t from_ms,
                                                                         std::int64_t to_ms) {
  // The bucket expression divides by the width, so zero and negative widths never reach SQL.
  if (bucket_ms < 1) {
    return std::unexpected(StoreError::sqlite(fmt::format("时间桶宽度必须为正数: {}", bucket_ms)));
  }
  using Rows = std::vector<SeriesCount>;
  using Key = std::tuple<std::int64_t, std::string, std::string>;
  see_journalled_rows(store);
  return store.with_read_connection([&](Connection& db) -> std::expected<Rows, StoreError> {
    // One read transaction: the counts of whole slots and of the rows around them read the
    // same snapshot of the log.
    auto snapshot = Transaction::begin(db);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto ready = message_counts_ready(db);
    if (!ready) return std::unexpected(ready.error());
    // A slot falls into one bucket only when the bucket width is a whole number of slots.
    const bool use_slots = *ready && bucket_ms % kCountSlotMs == 0;
    auto counts = count_groups<Key>(
        db,
        "SELECT (ts / ?3) * ?3 AS bucket, direction, status, COUNT(*) FROM message_log "
        "WHERE ts >= ?1 AND ts <= ?2 GROUP BY bucket, direction, status",
        "SELECT (slot / ?3) * ?3 AS bucket, direction, status, SUM(n) FROM message_log_counts "
        "WHERE slot >= ?1 AND slot <= ?2 GROUP BY bucket, direction, status",
        from_ms, to_ms, bucket_ms, use_slots, [](const Statement& stmt) {
          // Reads the bucket as an integer and direction and status as text, in the SELECT's
          // column order; any column error stops the whole read.
          return [&]() -> std::expected<Key, StoreError> {
            auto bucket = stmt.column_int64(0);
            if (!bucket) return std::unexpected(bucket.error());
            auto direction = stmt.column_text(1);
            if (!direction) return std::unexpected(direction.error());
            auto status = stmt.column_text(2);
            if (!status) return std::unexpected(status.error());
            return Key{*bucket, std::move(*direction), std::move(*status)};
          }();
        });
    if (!counts) return std::unexpected(counts.error());
    Rows rows;
    for (auto& [key, count] : *counts) {
      rows.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), count});
    }
    return rows;
  });
}

std::expected<std::optional<MessageLogRecord>, StoreError> next_message_log_row(
    Statement& statement) {
  auto more = statement.step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::nullopt;
  MessageLogRecord record;
  auto ts = statement.column_int64(0);
  if (!ts) return std::unexpected(ts.error());
  record.ts = *ts;
  // The indexes follow the SELECT of query_recent_events. Required columns are read as text; the
  // four that may be NULL go through column_optional_text, so NULL becomes no value.
  const std::pair<int, std::string*> required[] = {{1, &record.bot_id},
                                                   {3, &record.direction},
                                                   {4, &record.scene},
                                                   {5, &record.target},
                                                   {6, &record.status}};
  for (const auto& [index, field] : required) {
    auto text = statement.column_text(index);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  const std::pair<int, std::optional<std::string>*> optional[] = {
      {2, &record.app}, {7, &record.detail}, {8, &record.correlation_id}, {9, &record.audit_id}};
  for (const auto& [index, field] : optional) {
    auto text = statement.column_optional_text(index);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  return record;
}

std::expected<std::vector<MessageLogRecord>, StoreError> query_recent_events(
    Store& store, const RecentEventsFilter& filter) {
  std::string sql =
      "SELECT ts,bot_id,app,direction,scene,target,status,detail,correlation_id,audit_id "
      "FROM message_log";
  std::vector<std::string> conditions;
  // Conditions are added in a fixed order, times first and then the texts in the order of `texts`;
  // the binds below walk the same order, since each anonymous ? takes the next parameter index.
  if (filter.after_ms) conditions.push_back("ts > ?");
  if (filter.until_ms) conditions.push_back("ts <= ?");
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"bot_id = ?", &filter.bot_id},
      {"app = ?", &filter.app},
      {"direction = ?", &filter.direction},
      {"scene = ?", &filter.scene},
      {"correlation_id = ?", &filter.correlation_id},
      {"audit_id = ?", &filter.audit_id}};
  for (const auto& [condition, value] : texts) {
    if (value->has_value()) conditions.push_back(condition);
  }
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += conditions[i];
  }
  // The limit is always the last parameter; SQLite treats a negative LIMIT as no limit.
  sql += " ORDER BY ts DESC, rowid DESC LIMIT ?";

  using Rows = std::vector<MessageLogRecord>;
  see_journalled_rows(store);
  return store.with_read_connection([&](Connection& db) -> std::expected<Rows, StoreError> {
    auto stmt = db.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    int index = 0;
    if (filter.after_ms) VELKOR_STORE_TRY(stmt->bind_int64(++index, *filter.after_ms));
    if (filter.until_ms) VELKOR_STORE_TRY(stmt->bind_int64(++index, *filter.until_ms));
    for (const auto& [condition, value] : texts) {
      if (value->has_value()) VELKOR_STORE_TRY(stmt->bind_text(++index, **value));
    }
    VELKOR_STORE_TRY(stmt->bind_int64(++index, filter.limit));
    Rows rows;
    for (;;) {
      auto record = next_message_log_row(*stmt);
      if (!record) return std::unexpected(record.error());
      // A finished statement ends the read with the rows collected so far.
      if (!*record) return rows;
      rows.push_back(std::move(**record));
    }
  });
}

}  // namespace velkor::store
