// GET /api/stats, /api/stats/series and /api/events/recent: figures and rows of the message log.
// Each reads one snapshot of the log on a read connection (the statistics' two counts included);
// an SQL failure is the store's error text.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velkor::store {
class Store;
}

namespace velkor::admin {

// {"apps":[{"app","errors","replies_out"}],"bots":[{"bot_id","errors","events_in",
// "replies_out"}]} over from_ms <= ts <= to_ms (a to_ms below 1 sets no upper bound), names in
// ascending byte order. Inbound rows count as events_in; outbound "sent" and "pending" as
// replies_out, outbound "error" as errors.
std::expected<nlohmann::json, std::string> query_message_stats(store::Store& store,
                                                               std::int64_t from_ms,
                                                               std::int64_t to_ms);

// {"buckets":[{"errors","events_in","replies_out","ts"}]}: the buckets that hold rows, in
// ascending order; widths below 60000 ms become 60000.
std::expected<nlohmann::json, std::string> query_message_series(store::Store& store,
                                                                std::int64_t bucket_ms,
                                                                std::int64_t from_ms,
                                                                std::int64_t to_ms);

struct RecentEventsQuery {
  std::optional<std::int64_t> after_ms;
  std::optional<std::string> bot_id;  // an empty text is no filter
  std::optional<std::string> app;
  std::optional<std::string> direction;
  std::optional<std::string> scene;
  std::optional<std::string> correlation_id;
  std::optional<std::string> audit_id;
  std::int64_t limit = 30;  // clamped to 1..200
};

// {"rows":[...],"server_now_ms":n}: the newest matching rows up to the store clock's now minus
// 1 ms (server_now_ms), newest first. Every row stamped at or before server_now_ms is seen
// (Store::log_now_ms), so the next poll with after_ms = server_now_ms returns exactly the rows
// stamped later: none is skipped.
std::expected<nlohmann::json, std::string> query_recent_events(store::Store& store,
                                                               const RecentEventsQuery& query);

}  // namespace velkor::admin
