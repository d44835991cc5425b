// Remembers the event ids seen in the last ten minutes, per bot, so that a dispatch the
// platform delivers twice is handled once. Thread-safe: one lock, never held for more than a
// batch of kExpiryBatch expiries or the rebuild of one of the index's 256 tables.
//
// Each pair is kept as its 128-bit keyed digest (pipeline/event_digest.h) in a queue in order of
// expiry, beside a hash table of positions in that queue: about 32 bytes per remembered id.
// Expiry takes entries from the front of the queue while they have expired, so it touches
// only those; every first_sighting does it first, and sweep does it for a filter that sees no
// more events. The index grows with the entries and gives its memory back at sweep once they
// have gone: after a burst has expired it is again about the size the entries left need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "pipeline/event_digest.h"

namespace velkor::pipeline {

class DigestIndex;

// How long an id is remembered from its first sighting.
inline constexpr std::int64_t kDuplicateWindowMs = 600'000;

class DuplicateFilter {
 public:
  // The most expiries sweep makes under one hold of the lock.
  static constexpr std::size_t kExpiryBatch = 1024;

  // Digests under a random key of this process.
  DuplicateFilter();
  explicit DuplicateFilter(const DigestKey& key);
  ~DuplicateFilter();
  DuplicateFilter(const DuplicateFilter&) = delete;
  DuplicateFilter& operator=(const DuplicateFilter&) = delete;

  // Forgets what has expired by `now` (expiry <= now), then: true for the first sighting of
  // (bot_id, id), which is then remembered until now + kDuplicateWindowMs; false while it is
  // remembered. A repeat does not extend the entry. A clock that goes back does not reorder
  // the queue: an entry then expires no earlier than the one before it.
  bool first_sighting(std::string_view bot_id, std::string_view id, std::int64_t now);

  // Forgets every id whose expiry is <= now, then shrinks the index's tables left mostly
  // empty; returns how many ids it forgot.
  std::size_t sweep(std::int64_t now);

  std::size_t size();

  // How many queue entries the expiry passes have looked at so far: the expired ones, and the
  // first unexpired one where a pass stopped.
  std::size_t entries_examined();

  // The slots of the index (4 bytes each), used or not.
  std::size_t index_slots();

 private:
  struct Entry {
    std::int64_t expires_at;
    EventDigest digest;
  };
  // Takes up to `limit` expired entries from the front; returns how many. mu_ held.
  std::size_t expire_locked(std::int64_t now, std::size_t limit);
  // An entry's handle in the index: its sequence number (see the source).
  static std::uint32_t handle(std::uint64_t seq);
  const Entry& entry_at(std::uint32_t handle) const;
  // The index's reader of an entry's digest from its handle.
  auto digests() const {
    return [this](std::uint32_t h) -> const EventDigest& { return entry_at(h).digest; };
  }

  std::mutex mu_;
  const DigestKey key_;
  std::deque<Entry> queue_;     // by expiry, oldest first
  std::uint64_t head_seq_ = 0;  // the sequence number of queue_.front()
  std::size_t examined_ = 0;
  std::unique_ptr<DigestIndex> index_;
};

}  // namespace velkor::pipeline
