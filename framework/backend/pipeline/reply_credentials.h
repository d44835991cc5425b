// Passive-reply credentials: the right to answer an inbound message or event a few times
// within its lifetime. The pipeline registers one for every event that can be answered; the
// host consumes one use per passive reply. Thread-safe; one table is shared by both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/sharded_map.h"
#include "pipeline/event_key.h"

namespace velkor::pipeline {

struct ReplyCredential {
  std::int64_t expires_at = 0;  // Unix ms; usable while now < expires_at
  std::uint64_t next_seq = 1;   // msg_seq handed to the next reply
  std::int32_t uses = 0;        // replies still allowed

  friend bool operator==(const ReplyCredential&, const ReplyCredential&) = default;
};

class ReplyCredentialTable {
 public:
  // Entries are keyed by event_key(bot_id, id).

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

  std::size_t size() { return map_.size(); }

 private:
  core::ShardedMap<ReplyCredential> map_;
};

}  // namespace velkor::pipeline
