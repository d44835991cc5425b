// Running counts of the message log per ten-minute slot (internal to the store), so that the
// statistics over days of rows read a few thousand counts instead of every row.
//
// The table message_log_counts holds, per slot start (ts - ts % kCountSlotMs), bot, app (with
// has_app telling NULL from text), direction and status, the number of rows with ts >= 0. It is
// derived data, like an index: triggers on message_log keep it exact through every insert,
// delete and update, whoever writes, and it is rebuilt from the rows whenever one of its objects
// is missing. Rows with a negative ts are not counted; the queries read those from the log.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "store/connection.h"
#include "store/store_error.h"

namespace velkor::store {

inline constexpr std::int64_t kCountSlotMs = 600'000;

// Creates the table and its triggers and fills it from the log, in one transaction, unless all
// of them are there already (then nothing is written).
std::expected<void, StoreError> ensure_message_counts(Connection& db);

// True when the table and all its triggers are there.
std::expected<bool, StoreError> message_counts_ready(Connection& db);

// An inclusive range of times.
struct TimeSpan {
  std::int64_t from = 0;
  std::int64_t to = 0;
};

// [from, to] cut into whole slots read from the counts (first slot start to last slot start,
// both inclusive) and the parts left over, read from the rows.
struct SplitSpan {
  std::optional<TimeSpan> slots;
  std::vector<TimeSpan> rows;
};
SplitSpan split_by_slots(std::int64_t from, std::int64_t to);

}  // namespace velkor::store
