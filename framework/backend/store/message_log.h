// The message log: one row per message received from the platform or sent by an app, the
// reconciliation of outbound messages held for the platform's content audit, retention, and
// the read queries behind the statistics and recent-events views.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace velkor::store {

// Fixed words of the message_log columns.
inline constexpr const char* kDirectionIn = "in";
inline constexpr const char* kDirectionOut = "out";
inline constexpr const char* kStatusReceived = "received";
inline constexpr const char* kStatusSent = "sent";
inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusError = "error";
inline constexpr const char* kAuditPassEvent = "MESSAGE_AUDIT_PASS";
inline constexpr const char* kAuditRejectEvent = "MESSAGE_AUDIT_REJECT";
inline constexpr const char* kAuditRejectedDetail = "QQ 内容审核未通过";

// A row to write; its time is the store clock's now at the insert.
struct MessageLogEntry {
  std::string bot_id = {};
  std::string scene = {};   // c2c, group, channel, direct; inbound also interaction, audit
  std::string target = {};  // user, group, channel or guild
  std::optional<std::string> app = {};
  std::optional<std::string> detail = {};  // inbound: the event type; failed send: the error
  std::optional<std::string> correlation_id = {};
  std::optional<std::string> audit_id = {};
  std::string direction = {};  // "in" or "out"
  std::string status = {};     // "received", "sent", "pending" or "error"
};

// A row read back.
struct MessageLogRecord {
  std::int64_t ts = 0;
  std::string bot_id = {};
  std::optional<std::string> app = {};
  std::string direction = {};
  std::string scene = {};
  std::string target = {};
  std::string status = {};
  std::optional<std::string> detail = {};
  std::optional<std::string> correlation_id = {};
  std::optional<std::string> audit_id = {};

  friend bool operator==(const MessageLogRecord&, const MessageLogRecord&) = default;
};

// Writes one row. An outbound "pending" row with a non-empty audit id is first matched, in
// one transaction, against the newest audit-result row of the same bot and audit id that
// arrived before it: a rejection writes it as "error" with kAuditRejectedDetail, a pass as
// "sent" with no detail, no result as given.
std::expected<void, StoreError> record_message(Store& store, const MessageLogEntry& entry);

// Records an audit-result event (`entry`, the inbound row) and settles the outbound rows of
// its bot and audit id that are still "pending": "sent" with no detail when `passed`, else
// "error" with kAuditRejectedDetail. Update and insert commit together. Returns the number of
// rows settled. An entry without an audit id (or an empty one) is only recorded (0).
std::expected<std::int64_t, StoreError> apply_audit_result(Store& store,
                                                           const MessageLogEntry& entry,
                                                           bool passed);

struct RetentionPolicy {
  std::int64_t days = 30;             // age limit; 0 means 30, negative turns the cut off
  std::int64_t keep_total = 100000;   // rows kept in all; 0 or negative turns the cut off
  std::int64_t keep_per_app = 20000;  // rows kept per app; 0 or negative turns the cut off

  friend bool operator==(const RetentionPolicy&, const RetentionPolicy&) = default;
};

struct PruneCounts {
  std::int64_t by_age = 0;
  std::int64_t by_app = 0;
  std::int64_t by_total = 0;

  friend bool operator==(const PruneCounts&, const PruneCounts&) = default;
};

// Applies the three cuts in order, each its own statement (a failed cut leaves the later ones
// for the next run; the earlier ones stay done):
//   age:     deletes rows with ts < now - days x 86400000 (a row exactly at the cutoff stays);
//   per app: keeps the keep_per_app newest rows of each app (rows without an app untouched);
//   total:   keeps the keep_total newest rows.
// "Newest" orders by ts, then by insertion order. The arithmetic saturates.
std::expected<PruneCounts, StoreError> prune_message_log(Store& store,
                                                         const RetentionPolicy& policy);

// Rows of the statistics counts; both ends of the time range are inclusive.
struct BotStatusCount {
  std::string bot_id = {};
  std::string direction = {};
  std::string status = {};
  std::int64_t count = 0;

  friend bool operator==(const BotStatusCount&, const BotStatusCount&) = default;
};

struct AppStatusCount {
  std::string app = {};
  std::string status = {};
  std::int64_t count = 0;

  friend bool operator==(const AppStatusCount&, const AppStatusCount&) = default;
};

struct MessageStats {
  std::vector<BotStatusCount> per_bot;  // every row, grouped by bot, direction and status
  std::vector<AppStatusCount> per_app;  // outbound rows with an app, grouped by app and status
};

// Both counts over from_ms <= ts <= to_ms, in one read transaction: one snapshot of the log.
std::expected<MessageStats, StoreError> query_message_stats(Store& store, std::int64_t from_ms,
                                                            std::int64_t to_ms);

struct SeriesCount {
  std::int64_t bucket = 0;  // (ts / bucket_ms) * bucket_ms
  std::string direction = {};
  std::string status = {};
  std::int64_t count = 0;

  friend bool operator==(const SeriesCount&, const SeriesCount&) = default;
};

// Counts per time bucket over from_ms <= ts <= to_ms, in ascending bucket order, from one
// snapshot of the log. A bucket width below 1 is refused (StoreError::Sqlite) before any SQL
// runs.
std::expected<std::vector<SeriesCount>, StoreError> query_message_series(Store& store,
                                                                         std::int64_t bucket_ms,
                                                                         std::int64_t from_ms,
                                                                         std::int64_t to_ms);

// Filters of query_recent_events; every present one applies (an empty text included).
struct RecentEventsFilter {
  std::optional<std::int64_t> after_ms = {};  // ts > after_ms
  std::optional<std::int64_t> until_ms = {};  // ts <= until_ms
  std::optional<std::string> bot_id = {};
  std::optional<std::string> app = {};
  std::optional<std::string> direction = {};
  std::optional<std::string> scene = {};
  std::optional<std::string> correlation_id = {};
  std::optional<std::string> audit_id = {};
  std::int64_t limit = 30;  // passed to LIMIT as given (callers clamp it)
};

// Steps `statement` and reads the row's ten columns ts, bot_id, app, direction, scene, target,
// status, detail, correlation_id, audit_id (in that order); none when the statement is done.
std::expected<std::optional<MessageLogRecord>, StoreError> next_message_log_row(
    Statement& statement);

// The matching rows, newest first (ts descending, then the later insert first).
std::expected<std::vector<MessageLogRecord>, StoreError> query_recent_events(
    Store& store, const RecentEventsFilter& filter);

}  // namespace velkor::store
