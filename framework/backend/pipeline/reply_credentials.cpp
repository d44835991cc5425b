#include "pipeline/reply_credentials.h"

namespace velkor::pipeline {

ReplyCredentialTable::ReplyCredentialTable() : key_(random_digest_key()) {}

ReplyCredentialTable::~ReplyCredentialTable() = default;

void ReplyCredentialTable::put(std::string_view bot_id, std::string_view id,
                               ReplyCredential credential) {
  const auto digest = event_digest(key_, bot_id, id);
  auto& shard = shard_for(digest);
  std::lock_guard lock(shard.mu);
  shard.map.insert_or_assign(digest, credential);
}

std::optional<ReplyCredential> ReplyCredentialTable::find(std::string_view bot_id,
                                                          std::string_view id) {
  const auto digest = event_digest(key_, bot_id, id);
  auto& shard = shard_for(digest);
  std::lock_guard lock(shard.mu);
  const auto it = shard.map.find(digest);
  if (it == shard.map.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> ReplyCredentialTable::consume(std::string_view bot_id,
                                                           std::string_view id, std::int64_t now) {
  const auto digest = event_digest(key_, bot_id, id);
  auto& shard = shard_for(digest);
  std::lock_guard lock(shard.mu);
  const auto it = shard.map.find(digest);
  if (it == shard.map.end()) return std::nullopt;
  auto& credential = it->second;
  if (now < credential.expires_at && credential.uses > 0) {
    --credential.uses;
    return credential.next_seq++;
  }
  shard.map.erase(it);
  return std::nullopt;
}

std::size_t ReplyCredentialTable::sweep(std::int64_t now) {
  std::size_t removed = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    removed += std::erase_if(shard.map, [&](const auto& entry) {
      return entry.second.expires_at <= now || entry.second.uses <= 0;
    });
  }
  return removed;
}

std::size_t ReplyCredentialTable::size() {
  std::size_t n = 0;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.map.size();
  }
  return n;
}

}  // namespace velkor::pipeline
