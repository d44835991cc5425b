#include "host_calls/active_quota.h"

#include <string>

#include "core/saturating.h"

namespace velkor::host_calls {
namespace {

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
  return windows_.with_shard(key, [&](auto& map) {
    auto [it, inserted] = map.try_emplace(std::move(key), QuotaWindow{now, 0});
    QuotaWindow& window = it->second;
    if (core::saturating_sub(now, window.window_start) < rule.window_ms) {
      if (window.count >= rule.limit) return false;
    } else {
      window = QuotaWindow{now, 0};
    }
    ++window.count;
    return true;
  });
}

}  // namespace velkor::host_calls
