#include "host_calls/active_quota.h"

#include <algorithm>
#include <string>

#include "core/saturating.h"

namespace velkor::host_calls {
namespace {

// A shard is first swept when it holds this many windows.
constexpr std::size_t kFirstSweep = 64;

std::string_view scene_key(qqapi::MessageScene scene) {
  switch (scene) {
    case qqapi::MessageScene::kC2c:
      return "C2c";
    case qqapi::MessageScene::kGroup:
      return "Group";
    case qqapi::MessageScene::kChannel:
      return "Channel";
    case qqapi::MessageScene::kDirect:
      return "Direct";
  }
  return "C2c";
}

}  // namespace

QuotaRule quota_rule(qqapi::MessageScene scene) {
  switch (scene) {
    case qqapi::MessageScene::kC2c:
    case qqapi::MessageScene::kGroup:
      return {20, 60000};
    case qqapi::MessageScene::kChannel:
      return {5, 1000};
    case qqapi::MessageScene::kDirect:
      return {2, 86400000};
  }
  return {20, 60000};
}

bool ActiveQuotaTable::try_count(std::string_view bot_id, const qqapi::SendTarget& target,
                                 std::int64_t now) {
  std::string key;
  key.append(bot_id).push_back('\n');
  key.append(scene_key(target.scene)).push_back('\n');
  key.append(target.id);
  const QuotaRule rule = quota_rule(target.scene);
  Shard& shard = shards_[std::hash<std::string_view>{}(key) % kShards];
  std::lock_guard lock(shard.mu);
  auto [it, inserted] = shard.windows.try_emplace(std::move(key), Held{{now, 0}, rule.window_ms});
  QuotaWindow& window = it->second.window;
  if (core::saturating_sub(now, window.window_start) < rule.window_ms) {
    if (window.count >= rule.limit) return false;
  } else {
    window = QuotaWindow{now, 0};
  }
  ++window.count;
  if (inserted && shard.windows.size() >= shard.sweep_at) {
    // Every elapsed window but the one just counted goes; the next sweep waits until the shard
    // has doubled again, so each send pays for a sweep only a few steps on average.
    std::erase_if(shard.windows, [&](const auto& row) {
      const Held& held = row.second;
      return core::saturating_sub(now, held.window.window_start) >= held.window_ms;
    });
    shard.sweep_at = std::max(kFirstSweep, 2 * shard.windows.size());
  }
  return true;
}

std::size_t ActiveQuotaTable::size() {
  std::size_t n = 0;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.windows.size();
  }
  return n;
}

}  // namespace velkor::host_calls
