// Passive-reply credentials: the right to answer an inbound message or event a few times
// within its lifetime. The pipeline registers one for every event that can be answered; the
// host consumes one use per passive reply. Thread-safe; one table is shared by both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "pipeline/event_digest.h"

namespace velkor::pipeline {

struct ReplyCredential {
  std::int64_t expires_at = 0;  // Unix ms; usable while now < expires_at
  std::uint64_t next_seq = 1;   // msg_seq handed to the next reply
  std::int32_t uses = 0;        // replies still allowed

  friend bool operator==(const ReplyCredential&, const ReplyCredential&) = default;
};

// Entries are keyed by the 128-bit digest of (bot_id, id) under a random key of the table
// (pipeline/event_digest.h), in shards that each have a lock of their own: a sweep holds one
// shard's lock at a time, over a sixty-fourth of the entries.
class ReplyCredentialTable {
 public:
  ReplyCredentialTable();
  ~ReplyCredentialTable();
  ReplyCredentialTable(const ReplyCredentialTable&) = delete;
  ReplyCredentialTable& operator=(const ReplyCredentialTable&) = delete;

  // Puts `credential` under (bot_id, id), replacing a whole earlier entry at once.
  void put(std::string_view bot_id, std::string_view id, ReplyCredential credential);

  // A copy of the entry, if there is one.
  std::optional<ReplyCredential> find(std::string_view bot_id, std::string_view id);

  // Takes one use of the entry when now < expires_at and uses > 0, and returns its msg_seq
  // (1, 2, 3 … in order of consumption). Otherwise removes the entry (when there is one) and
  // returns none. Check and update happen under one lock.
  std::optional<std::uint64_t> consume(std::string_view bot_id, std::string_view id,
                                       std::int64_t now);

  // Removes every entry that expired (expires_at <= now) or is used up; returns how many.
  std::size_t sweep(std::int64_t now);

  // The number of entries, counted shard by shard (not a snapshot while others write).
  std::size_t size();

 private:
  struct DigestHash {
    std::size_t operator()(const EventDigest& digest) const noexcept { return digest.lo; }
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<EventDigest, ReplyCredential, DigestHash> map;
  };
  static constexpr std::size_t kShards = 64;

  Shard& shard_for(const EventDigest& digest) { return shards_[digest.hi % kShards]; }

  const DigestKey key_;
  std::array<Shard, kShards> shards_;
};

}  // namespace velkor::pipeline
