#include "pipeline/reply_credentials.h"

namespace velkor::pipeline {

void ReplyCredentialTable::put(std::string_view bot_id, std::string_view id,
                               ReplyCredential credential) {
  auto key = event_key(bot_id, id);
  map_.with_shard(key, [&](auto& map) { map.insert_or_assign(std::move(key), credential); });
}

std::optional<ReplyCredential> ReplyCredentialTable::find(std::string_view bot_id,
                                                          std::string_view id) {
  const auto key = event_key(bot_id, id);
  return map_.with_shard(key, [&](auto& map) -> std::optional<ReplyCredential> {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::uint64_t> ReplyCredentialTable::consume(std::string_view bot_id,
                                                           std::string_view id, std::int64_t now) {
  const auto key = event_key(bot_id, id);
  return map_.with_shard(key, [&](auto& map) -> std::optional<std::uint64_t> {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    auto& credential = it->second;
    if (now < credential.expires_at && credential.uses > 0) {
      --credential.uses;
      return credential.next_seq++;
    }
    map.erase(it);
    return std::nullopt;
  });
}

std::size_t ReplyCredentialTable::sweep(std::int64_t now) {
  std::size_t removed = 0;
  map_.for_each_shard([&](auto& map) {
    removed += std::erase_if(map, [&](const auto& entry) {
      return entry.second.expires_at <= now || entry.second.uses <= 0;
    });
  });
  return removed;
}

}  // namespace velkor::pipeline
