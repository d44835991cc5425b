// Fixed-window limits on active (non-reply) sends, per bot, scene and target, shared by all
// apps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Thread safety: any thread may call any member; each call locks the one shard of its key.
class ActiveQuotaTable {
 public:
  // Counts one send to `target` at `now` and returns true, or returns false without counting
  // when the target's window is full. A window that has elapsed starts afresh at `now`. Check
  // and count are one step.
  //
  // Windows that have elapsed behave as absent ones and are dropped now and then, so that sends
  // to ever new targets (an app may name any) do not make the table grow for good.
  bool try_count(std::string_view bot_id, const qqapi::SendTarget& target, std::int64_t now);

  // The number of windows held, counted shard by shard.
  std::size_t size();

 private:
  struct Held {
    QuotaWindow window;
    std::int64_t window_ms = 0;  // the length of the window for the target's scene
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Held> windows;
    std::size_t sweep_at = 0;  // the size at which elapsed windows are dropped next
  };
  static constexpr std::size_t kShards = 16;
  std::array<Shard, kShards> shards_;
};

}  // namespace velkor::host_calls
