/*
 * Turns the store's grouped message-log counts into the JSON replies of the statistics, series and
 * recent-events pages. Store rows of (direction, status, count) fold into Counters keyed by bot,
 * app or bucket start. The std::map keys make every list come out in ascending key order. Time
 * windows pass through upper_bound_of, and a store failure becomes the reply's error text.
 */
#include "admin/message_stats.h"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "store/message_log.h"

namespace velkor::admin {
namespace {

using nlohmann::json;

// Running totals for one bot, app or bucket; each row adds its count to at most one field.
struct Counters {
  std::int64_t events_in = 0;
  std::int64_t replies_out = 0;
  std::int64_t errors = 0;

  // Comparisons are exact. Inbound rows count whatever their status. An outbound row whose status
  // is not exactly sent, pending or error (for example "SENT") adds nothing, and rows of any other
  // direction are ignored.
  void add(const std::string& direction, const std::string& status, std::int64_t count) {
    if (direction == store::kDirectionIn) {
      events_in += count;
    } else if (direction == store::kDirectionOut) {
      if (status == store::kStatusSent || status == store::kStatusPending) replies_out += count;
      if (status == store::kStatusError) errors += count;
    }
  }
};

// Example: a to_ms of 0 or -5 gives the int64 maximum, so only from_ms bounds the window; a to_ms
// of 1 is kept as it is.
std::int64_t upper_bound_of(std::int64_t to_ms) {
  return to_ms < 1 ? std::numeric_limits<std::int64_t>::max() : to_ms;
}

// An empty text, as from "app=" in a query, becomes no filter rather than a filter that matches
// empty values.
std::optional<std::string> filter_of(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

json optional_text(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

}  // namespace

std::expected<json, std::string> query_message_stats(store::Store& store, std::int64_t from_ms,
                                                     std::int64_t to_ms) {
  auto stats = store::query_message_stats(store, from_ms, upper_bound_of(to_ms));
  if (!stats) return std::unexpected(stats.error().to_string());
  std::map<std::string, Counters> bots;
  // Indexing the map inserts a zeroed Counters first, so a bot whose rows hit no counter still
  // appears, with zeros.
  for (const auto& row : stats->per_bot) bots[row.bot_id].add(row.direction, row.status, row.count);
  std::map<std::string, Counters> apps;
  for (const auto& row : stats->per_app) {
    // Per-app rows carry no direction; they are counted as outbound so that their statuses go to
    // replies_out or errors.
    apps[row.app].add(store::kDirectionOut, row.status, row.count);
  }
  json bot_list = json::array();
  for (const auto& [bot_id, c] : bots) {
    bot_list.push_back(json{{"bot_id", bot_id},
                            {"errors", c.errors},
                            {"events_in", c.events_in},
                            {"replies_out", c.replies_out}});
  }
  json app_list = json::array();
  for (const auto& [app, c] : apps) {
    app_list.push_back(json{{"app", app}, {"errors", c.errors}, {"replies_out", c.replies_out}});
  }
  return json{{"apps", std::move(app_list)}, {"bots", std::move(bot_list)}};
}

std::expected<json, std::string> query_message_series(store::Store& store, std::int64_t bucket_ms,
                                                      std::int64_t from_ms, std::int64_t to_ms) {
  // Example: a bucket_ms of 1000 or 0 gives 60000, while 3600000 is kept.
  const std::int64_t width = std::max<std::int64_t>(bucket_ms, 60000);
  auto rows = store::query_message_series(store, width, from_ms, upper_bound_of(to_ms));
  if (!rows) return std::unexpected(rows.error().to_string());
  std::map<std::int64_t, Counters> buckets;
  for (const auto& row : *rows) buckets[row.bucket].add(row.direction, row.status, row.count);
  json list = json::array();
  for (const auto& [ts, c] : buckets) {
    list.push_back(json{{"errors", c.errors},
                        {"events_in", c.events_in},
                        {"replies_out", c.replies_out},
                        {"ts", ts}});
  }
  return json{{"buckets", std::move(list)}};
}

std::expected<json, std::string> query_recent_events(store::Store& store,
                                                     const RecentEventsQuery& query) {
  store::RecentEventsFilter filter;
  filter.after_ms = query.after_ms;
  // Read under the lock that stamps the rows: every row stamped at or before server_now_ms is
  // in this read, so a poll with after_ms = server_now_ms misses none.
  const std::int64_t server_now_ms = store.log_now_ms() - 1;
  filter.until_ms = server_now_ms;
  filter.bot_id = filter_of(query.bot_id);
  filter.app = filter_of(query.app);
  filter.direction = filter_of(query.direction);
  filter.scene = filter_of(query.scene);
  filter.correlation_id = filter_of(query.correlation_id);
  filter.audit_id = filter_of(query.audit_id);
  // Example: a limit of 0 asks for 1 row, and a limit of 500 asks for 200.
  filter.limit = std::clamp<std::int64_t>(query.limit, 1, 200);
  auto records = store::query_recent_events(store, filter);
  if (!records) return std::unexpected(records.error().to_string());
  json rows = json::array();
  for (const auto& r : *records) {
    rows.push_back(json{{"app", optional_text(r.app)},
                        {"audit_id", optional_text(r.audit_id)},
                        {"bot_id", r.bot_id},
                        {"correlation_id", optional_text(r.correlation_id)},
                        {"detail", optional_text(r.detail)},
                        {"direction", r.direction},
                        {"scene", r.scene},
                        {"status", r.status},
                        {"target", r.target},
                        {"ts", r.ts}});
  }
  // server_now_ms is sent back so the client can pass it as after_ms on its next poll.
  return json{{"rows", std::move(rows)}, {"server_now_ms", server_now_ms}};
}

}  // namespace velkor::admin
