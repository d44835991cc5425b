// Passive-reply credentials: the right to answer an inbound message or event a few times
// within its lifetime. The pipeline registers one for every event that can be answered; the
// host consumes one use per passive reply. Thread-safe; one table is shared by both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "pipeline/event_digest.h"

namespace velkor::pipeline {

class DigestIndex;

struct ReplyCredential {
  std::int64_t expires_at = 0;  // Unix ms; usable while now < expires_at
  std::uint64_t next_seq = 1;   // msg_seq handed to the next reply (kept up to 2^32 - 1)
  std::int32_t uses = 0;        // replies still allowed

  friend bool operator==(const ReplyCredential&, const ReplyCredential&) = default;
};

// Entries are keyed by the 128-bit digest of (bot_id, id) under a random key of the table
// (pipeline/event_digest.h): about 40 bytes each. They are kept in a few queues in order of
// expiry (a put goes to the queue whose last expiry is the latest not after its own), so that
// expiry takes them from the queues' fronts and touches only those: a few at each consume, the
// rest at sweep. One lock, never held for more than a batch of kExpiryBatch expiries.
class ReplyCredentialTable {
 public:
  static constexpr std::size_t kExpiryBatch = 1024;

  ReplyCredentialTable();
  ~ReplyCredentialTable();
  ReplyCredentialTable(const ReplyCredentialTable&) = delete;
  ReplyCredentialTable& operator=(const ReplyCredentialTable&) = delete;

  // Puts `credential` under (bot_id, id), replacing a whole earlier entry at once. One with no
  // uses is not kept (and replaces the earlier entry all the same).
  void put(std::string_view bot_id, std::string_view id, ReplyCredential credential);

  // A copy of the entry, if there is one (an expired one may be gone before a sweep).
  std::optional<ReplyCredential> find(std::string_view bot_id, std::string_view id);

  // Takes one use of the entry when now < expires_at and uses > 0, and returns its msg_seq
  // (1, 2, 3 … in order of consumption); the entry goes with its last use. Otherwise removes
  // the entry (when there is one) and returns none. Check and update happen under one lock.
  std::optional<std::uint64_t> consume(std::string_view bot_id, std::string_view id,
                                       std::int64_t now);

  // Removes every entry that expired (expires_at <= now); returns how many.
  std::size_t sweep(std::int64_t now);

  std::size_t size();

 private:
  struct Record {
    std::int64_t expires_at;
    EventDigest digest;
    std::uint32_t next_seq;
    std::int32_t uses;  // kGone once out of the index; it then waits to leave its queue
  };
  struct Queue {
    std::deque<Record> records;  // by expiry, but for puts no queue could take in order
    std::uint64_t head_seq = 0;  // the sequence number of records.front()
  };
  static constexpr std::size_t kQueues = 4;

  // A record's handle in the index: its queue in the top two bits, its sequence number in the
  // rest (see the source).
  static std::uint32_t handle(std::size_t queue, std::uint64_t seq);
  Record& record(std::uint32_t handle);
  // The handle of the entry for `digest`, if there is one. mu_ held, as below.
  std::optional<std::uint32_t> find_locked(const EventDigest& digest);
  // Takes the record out of the index; it leaves its queue when it reaches the front.
  void drop_locked(std::uint32_t handle);
  // Takes expired and dropped records from the queues' fronts until `work` (records taken)
  // reaches `limit`; returns how many expired.
  std::size_t expire_locked(std::int64_t now, std::size_t limit, std::size_t& work);

  std::mutex mu_;
  const DigestKey key_;
  std::array<Queue, kQueues> queues_;
  std::unique_ptr<DigestIndex> index_;
  std::size_t live_ = 0;
};

}  // namespace velkor::pipeline
