#include "store/message_log.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/saturating.h"
#include "store/try.h"

namespace velkor::store {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kDefaultRetentionDays = 30;

constexpr const char* kInsertRow =
    "INSERT INTO message_log (ts, bot_id, app, direction, scene, target, status, detail, "
    "correlation_id, audit_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// The one INSERT of the table, with `status` and `detail` in place of the entry's own.
std::expected<void, StoreError> insert_message_log_row(Connection& db, const MessageLogEntry& entry,
                                                       std::string_view status,
                                                       const std::optional<std::string>& detail) {
  auto stmt = db.prepare_cached(kInsertRow);
  if (!stmt) return std::unexpected(stmt.error());
  VELKOR_STORE_TRY(stmt->bind_int64(1, db.now_ms()));
  VELKOR_STORE_TRY(stmt->bind_text(2, entry.bot_id));
  VELKOR_STORE_TRY(stmt->bind_optional_text(3, entry.app));
  VELKOR_STORE_TRY(stmt->bind_text(4, entry.direction));
  VELKOR_STORE_TRY(stmt->bind_text(5, entry.scene));
  VELKOR_STORE_TRY(stmt->bind_text(6, entry.target));
  VELKOR_STORE_TRY(stmt->bind_text(7, status));
  VELKOR_STORE_TRY(stmt->bind_optional_text(8, detail));
  VELKOR_STORE_TRY(stmt->bind_optional_text(9, entry.correlation_id));
  VELKOR_STORE_TRY(stmt->bind_optional_text(10, entry.audit_id));
  return stmt->run();
}

bool has_audit_id(const MessageLogEntry& entry) {
  return entry.audit_id.has_value() && !entry.audit_id->empty();
}

// The detail of the newest audit-result row for the entry's bot and audit id, if any.
std::expected<std::optional<std::string>, StoreError> earlier_audit_result(
    Connection& db, const MessageLogEntry& entry) {
  auto stmt = db.prepare(
      "SELECT detail FROM message_log WHERE bot_id = ?1 AND audit_id = ?2 AND direction = 'in' "
      "AND detail IN ('MESSAGE_AUDIT_PASS', 'MESSAGE_AUDIT_REJECT') ORDER BY id DESC LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  VELKOR_STORE_TRY(stmt->bind_text(1, entry.bot_id));
  VELKOR_STORE_TRY(stmt->bind_text(2, *entry.audit_id));
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return stmt->column_text(0);
}

std::expected<void, StoreError> record_pending_with_audit(Connection& db,
                                                          const MessageLogEntry& entry) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto result = earlier_audit_result(db, entry);
  if (!result) return std::unexpected(result.error());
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
  if (policy.days >= 0) {
    const std::int64_t days = policy.days == 0 ? kDefaultRetentionDays : policy.days;
    const std::int64_t cutoff =
        core::saturating_sub(db.now_ms(), core::saturating_mul(days, kDayMs));
    auto n = run_counting(db, "DELETE FROM message_log WHERE ts < ?1", cutoff);
    if (!n) return std::unexpected(n.error());
    counts.by_age = *n;
  }
  if (policy.keep_per_app >= 1) {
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
    auto n = run_counting(db,
                          "DELETE FROM message_log WHERE rowid IN ("
                          "SELECT rowid FROM message_log ORDER BY ts DESC, rowid DESC "
                          "LIMIT -1 OFFSET ?1)",
                          policy.keep_total);
    if (!n) return std::unexpected(n.error());
    counts.by_total = *n;
  }
  return counts;
}

std::expected<void, StoreError> bind_range(Statement& stmt, int first, std::int64_t from_ms,
                                           std::int64_t to_ms) {
  VELKOR_STORE_TRY(stmt.bind_int64(first, from_ms));
  return stmt.bind_int64(first + 1, to_ms);
}

std::expected<std::vector<BotStatusCount>, StoreError> count_per_bot(Connection& db,
                                                                     std::int64_t from_ms,
                                                                     std::int64_t to_ms) {
  auto stmt = db.prepare(
      "SELECT bot_id, direction, status, COUNT(*) FROM message_log "
      "WHERE ts >= ?1 AND ts <= ?2 GROUP BY bot_id, direction, status");
  if (!stmt) return std::unexpected(stmt.error());
  VELKOR_STORE_TRY(bind_range(*stmt, 1, from_ms, to_ms));
  std::vector<BotStatusCount> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    auto bot_id = stmt->column_text(0);
    auto direction = stmt->column_text(1);
    auto status = stmt->column_text(2);
    auto count = stmt->column_int64(3);
    for (auto* e : {&bot_id, &direction, &status}) {
      if (!*e) return std::unexpected(e->error());
    }
    if (!count) return std::unexpected(count.error());
    rows.push_back({std::move(*bot_id), std::move(*direction), std::move(*status), *count});
  }
}

std::expected<std::vector<AppStatusCount>, StoreError> count_per_app(Connection& db,
                                                                     std::int64_t from_ms,
                                                                     std::int64_t to_ms) {
  auto stmt = db.prepare(
      "SELECT app, status, COUNT(*) FROM message_log "
      "WHERE ts >= ?1 AND ts <= ?2 AND direction = 'out' AND app IS NOT NULL "
      "GROUP BY app, status");
  if (!stmt) return std::unexpected(stmt.error());
  VELKOR_STORE_TRY(bind_range(*stmt, 1, from_ms, to_ms));
  std::vector<AppStatusCount> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return rows;
    auto app = stmt->column_text(0);
    if (!app) return std::unexpected(app.error());
    auto status = stmt->column_text(1);
    if (!status) return std::unexpected(status.error());
    auto count = stmt->column_int64(2);
    if (!count) return std::unexpected(count.error());
    rows.push_back({std::move(*app), std::move(*status), *count});
  }
}

}  // namespace

std::expected<void, StoreError> record_message(Store& store, const MessageLogEntry& entry) {
  return store.with_log_connection([&](Connection& db) -> std::expected<void, StoreError> {
    if (entry.direction == kDirectionOut && entry.status == kStatusPending && has_audit_id(entry)) {
      return record_pending_with_audit(db, entry);
    }
    return insert_message_log_row(db, entry, entry.status, entry.detail);
  });
}

std::expected<std::int64_t, StoreError> apply_audit_result(Store& store,
                                                           const MessageLogEntry& entry,
                                                           bool passed) {
  if (!has_audit_id(entry)) {
    VELKOR_STORE_TRY(record_message(store, entry));
    return 0;
  }
  return store.with_log_connection([&](Connection& db) -> std::expected<std::int64_t, StoreError> {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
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
    const std::int64_t settled = db.changes();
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
  return store.with_read_connection([&](Connection& db) -> std::expected<MessageStats, StoreError> {
    MessageStats stats;
    auto per_bot = count_per_bot(db, from_ms, to_ms);
    if (!per_bot) return std::unexpected(per_bot.error());
    stats.per_bot = std::move(*per_bot);
    auto per_app = count_per_app(db, from_ms, to_ms);
    if (!per_app) return std::unexpected(per_app.error());
    stats.per_app = std::move(*per_app);
    return stats;
  });
}

std::expected<std::vector<SeriesCount>, StoreError> query_message_series(Store& store,
                                                                         std::int64_t bucket_ms,
                                                                         std::int64_t from_ms,
                                                                         std::int64_t to_ms) {
  if (bucket_ms < 1) {
    return std::unexpected(StoreError::sqlite(fmt::format("时间桶宽度必须为正数: {}", bucket_ms)));
  }
  using Rows = std::vector<SeriesCount>;
  return store.with_read_connection([&](Connection& db) -> std::expected<Rows, StoreError> {
    auto stmt = db.prepare(
        "SELECT (ts / ?1) * ?1 AS bucket, direction, status, COUNT(*) FROM message_log "
        "WHERE ts >= ?2 AND ts <= ?3 GROUP BY bucket, direction, status ORDER BY bucket");
    if (!stmt) return std::unexpected(stmt.error());
    VELKOR_STORE_TRY(stmt->bind_int64(1, bucket_ms));
    VELKOR_STORE_TRY(bind_range(*stmt, 2, from_ms, to_ms));
    Rows rows;
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return rows;
      auto bucket = stmt->column_int64(0);
      if (!bucket) return std::unexpected(bucket.error());
      auto direction = stmt->column_text(1);
      if (!direction) return std::unexpected(direction.error());
      auto status = stmt->column_text(2);
      if (!status) return std::unexpected(status.error());
      auto count = stmt->column_int64(3);
      if (!count) return std::unexpected(count.error());
      rows.push_back({*bucket, std::move(*direction), std::move(*status), *count});
    }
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
  sql += " ORDER BY ts DESC, rowid DESC LIMIT ?";

  using Rows = std::vector<MessageLogRecord>;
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
      if (!*record) return rows;
      rows.push_back(std::move(**record));
    }
  });
}

}  // namespace velkor::store
