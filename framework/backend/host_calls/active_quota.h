// Fixed-window limits on active (non-reply) sends, per bot, scene and target, shared by all
// apps.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/sharded_map.h"
#include "qqapi/message.h"

namespace velkor::host_calls {

struct QuotaRule {
  std::int32_t limit = 0;      // sends per window
  std::int64_t window_ms = 0;  // window length
};

// c2c 20 per 60 s, group 20 per 60 s, channel 5 per 1 s, direct 2 per 24 h.
QuotaRule quota_rule(qqapi::MessageScene scene);

struct QuotaWindow {
  std::int64_t window_start = 0;  // Unix ms
  std::int32_t count = 0;         // sends counted in the current window
};

class ActiveQuotaTable {
 public:
  // Counts one send to `target` at `now` and returns true, or returns false without counting
  // when the target's window is full. A window that has elapsed starts afresh at `now`. Check
  // and count are one step.
  bool try_count(std::string_view bot_id, const qqapi::SendTarget& target, std::int64_t now);

 private:
  core::ShardedMap<QuotaWindow> windows_;
};

}  // namespace velkor::host_calls
