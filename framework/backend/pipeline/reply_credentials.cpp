/*
 * Holds reply credentials (expiry, next sequence number, uses left) under a keyed digest of the
 * bot and event ids, all behind one mutex. Records sit in a fixed set of queues kept roughly in
 * expiry order. A 32-bit handle names a record by its queue and sequence number, and the digest
 * index maps each digest to a handle. A dropped record is only marked and is popped later from its
 * queue's front, a few at a time by consume and the rest by sweep.
 */
#include "pipeline/reply_credentials.h"

#include <algorithm>
#include <limits>

#include "pipeline/digest_index.h"

namespace velkor::pipeline {

namespace {

// Sequence numbers are kept modulo this in the low 30 bits of a handle, shifted by one so that
// no handle is 0; far more than the records one queue can hold.
constexpr std::uint64_t kSeqModulus = (1ULL << 30) - 1;
constexpr std::int32_t kGone = std::numeric_limits<std::int32_t>::min();
// A consumption takes at most this many expired or dropped records from the queues' fronts;
// sweep takes the rest.
constexpr std::size_t kExpiriesPerUse = 8;

}  // namespace

ReplyCredentialTable::ReplyCredentialTable()
    : key_(random_digest_key()), index_(std::make_unique<DigestIndex>()) {}

ReplyCredentialTable::~ReplyCredentialTable() = default;

std::uint32_t ReplyCredentialTable::handle(std::size_t queue, std::uint64_t seq) {
  // Example: queue 1 and sequence 5 give low bits 6, and sequence kSeqModulus wraps to low bits 1.
  return static_cast<std::uint32_t>(queue << 30 | (seq % kSeqModulus + 1));
}

ReplyCredentialTable::Record& ReplyCredentialTable::record(std::uint32_t handle) {
  Queue& queue = queues_[handle >> 30];
  const std::uint64_t low = handle & ((1U << 30) - 1);
  // With head_seq 5, sequence 7 has low bits 8 and offset (7 + M − 5) mod M = 2. This works only
  // while a queue holds fewer than kSeqModulus records.
  const std::uint64_t offset = (low - 1 + kSeqModulus - queue.head_seq % kSeqModulus) % kSeqModulus;
  return queue.records[offset];
}

std::optional<std::uint32_t> ReplyCredentialTable::find_locked(const EventDigest& digest) {
  const std::uint32_t* slot = index_->find(
      digest, [this](std::uint32_t h) -> const EventDigest& { return record(h).digest; },
      [](std::uint32_t) { return true; });
  if (slot == nullptr) return std::nullopt;
  return *slot;
}

void ReplyCredentialTable::drop_locked(std::uint32_t handle) {
  Record& gone = record(handle);
  index_->erase(gone.digest, handle,
                [this](std::uint32_t h) -> const EventDigest& { return record(h).digest; });
  // The record stays queued, so the offsets of later records do not change.
  gone.uses = kGone;
  --live_;
}

void ReplyCredentialTable::put(std::string_view bot_id, std::string_view id,
                               ReplyCredential credential) {
  const auto digest = event_digest(key_, bot_id, id);
  std::lock_guard lock(mu_);
  // A second put for the same event replaces the first. A credential with no uses just removes it.
  if (const auto earlier = find_locked(digest)) drop_locked(*earlier);
  if (credential.uses <= 0) return;
  // The queue whose last expiry is the latest not after this one; else an empty one; else the
  // one whose last expiry is the earliest (this record then leaves it a little late).
  const std::int64_t expires_at = credential.expires_at;
  // Example: with queue backs at 100 and 300, a record expiring at 250 goes after 100 and that
  // queue stays sorted. One expiring at 50 fits nowhere, so it takes an empty queue, or else the
  // queue ending at 100.
  std::size_t fits = kQueues;
  std::size_t empty = kQueues;
  std::size_t earliest = kQueues;
  for (std::size_t q = 0; q < kQueues; ++q) {
    const auto& records = queues_[q].records;
    if (records.empty()) {
      if (empty == kQueues) empty = q;
      continue;
    }
    const std::int64_t back = records.back().expires_at;
    if (back <= expires_at && (fits == kQueues || back > queues_[fits].records.back().expires_at)) {
      fits = q;
    }
    if (earliest == kQueues || back < queues_[earliest].records.back().expires_at) earliest = q;
  }
  const std::size_t chosen = fits != kQueues ? fits : empty != kQueues ? empty : earliest;
  Queue& queue = queues_[chosen];
  queue.records.push_back({expires_at, digest,
                           static_cast<std::uint32_t>(std::min<std::uint64_t>(
                               credential.next_seq, std::numeric_limits<std::uint32_t>::max())),
                           credential.uses});
  index_->insert(digest, handle(chosen, queue.head_seq + queue.records.size() - 1),
                 [this](std::uint32_t h) -> const EventDigest& { return record(h).digest; });
  ++live_;
}

std::optional<ReplyCredential> ReplyCredentialTable::find(std::string_view bot_id,
                                                          std::string_view id) {
  const auto digest = event_digest(key_, bot_id, id);
  std::lock_guard lock(mu_);
  const auto found = find_locked(digest);
  if (!found) return std::nullopt;
  const Record& r = record(*found);
  // The record is returned even after its expiry; only consume checks the time.
  return ReplyCredential{.expires_at = r.expires_at, .next_seq = r.next_seq, .uses = r.uses};
}

std::optional<std::uint64_t> ReplyCredentialTable::consume(std::string_view bot_id,
                                                           std::string_view id, std::int64_t now) {
  const auto digest = event_digest(key_, bot_id, id);
  std::lock_guard lock(mu_);
  std::size_t work = 0;
  expire_locked(now, kExpiriesPerUse, work);
  const auto found = find_locked(digest);
  if (!found) return std::nullopt;
  Record& r = record(*found);
  // Example: with uses 2 and next_seq 4, the first call returns 4 and the second returns 5 and
  // drops the record. A third call finds nothing.
  if (now < r.expires_at && r.uses > 0) {
    const std::uint64_t seq = r.next_seq;
    if (r.next_seq < std::numeric_limits<std::uint32_t>::max()) ++r.next_seq;
    if (--r.uses == 0) drop_locked(*found);
    return seq;
  }
  drop_locked(*found);
  return std::nullopt;
}

std::size_t ReplyCredentialTable::expire_locked(std::int64_t now, std::size_t limit,
                                                std::size_t& work) {
  std::size_t expired = 0;
  for (std::size_t q = 0; q < kQueues; ++q) {
    Queue& queue = queues_[q];
    // work counts pops across all queues, so limit caps the whole call.
    while (work < limit && !queue.records.empty()) {
      Record& front = queue.records.front();
      if (front.uses != kGone) {
        // A record expiring exactly at now is expired, matching consume's now < expires_at test.
        if (front.expires_at > now) break;
        drop_locked(handle(q, queue.head_seq));
        ++expired;
      }
      queue.records.pop_front();
      ++queue.head_seq;
      ++work;
    }
  }
  return expired;
}

std::size_t ReplyCredentialTable::sweep(std::int64_t now) {
  std::size_t total = 0;
  for (;;) {
    std::lock_guard lock(mu_);
    std::size_t work = 0;
    total += expire_locked(now, kExpiryBatch, work);
    // The lock is released between batches. A batch that did less than kExpiryBatch work found
    // nothing more to pop.
    if (work < kExpiryBatch) return total;
  }
}

std::size_t ReplyCredentialTable::size() {
  std::lock_guard lock(mu_);
  // Gone records still waiting in a queue are not counted.
  return live_;
}

}  // namespace velkor::pipeline
