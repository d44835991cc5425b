#include "pipeline/duplicate_filter.h"

#include <vector>

#include "core/saturating.h"

namespace velkor::pipeline {

namespace {

// Queue positions are kept modulo this in the tables' 32-bit slots, shifted by one so that 0
// marks an empty slot; far more than the entries one filter can hold.
constexpr std::uint64_t kSeqModulus = 0xFFFF'FFFFULL;
constexpr std::size_t kInitialSlots = 8;
// A sighting takes at most this many expired entries from the front; sweep takes the rest. It
// still knows an expired entry from a live one, so a late expiry changes no answer.
constexpr std::size_t kExpiriesPerSighting = 8;

}  // namespace

struct DuplicateFilter::Table {
  std::vector<std::uint32_t> slots = std::vector<std::uint32_t>(kInitialSlots);
  std::size_t used = 0;
};

DuplicateFilter::DuplicateFilter() : DuplicateFilter(random_digest_key()) {}

DuplicateFilter::DuplicateFilter(const DigestKey& key)
    : key_(key), tables_(std::make_unique<std::array<Table, kTables>>()) {}

DuplicateFilter::~DuplicateFilter() = default;

std::uint32_t DuplicateFilter::encode(std::uint64_t seq) const {
  return static_cast<std::uint32_t>(seq % kSeqModulus + 1);
}

const DuplicateFilter::Entry& DuplicateFilter::entry_at(std::uint32_t slot) const {
  const std::uint64_t offset = (slot - 1 + kSeqModulus - head_seq_ % kSeqModulus) % kSeqModulus;
  return queue_[offset];
}

DuplicateFilter::Table& DuplicateFilter::table_for(const EventDigest& digest) {
  return (*tables_)[digest.hi >> 56];
}

bool DuplicateFilter::first_sighting(std::string_view bot_id, std::string_view id,
                                     std::int64_t now) {
  const EventDigest digest = event_digest(key_, bot_id, id);
  std::lock_guard lock(mu_);
  expire_locked(now, kExpiriesPerSighting);
  Table& table = table_for(digest);
  auto find_slot = [&] {
    const std::size_t mask = table.slots.size() - 1;
    std::size_t i = digest.lo & mask;
    for (; table.slots[i] != 0; i = (i + 1) & mask) {
      const Entry& entry = entry_at(table.slots[i]);
      // An entry past its expiry but not yet taken from the queue no longer counts.
      if (entry.digest == digest && entry.expires_at > now) return std::pair{true, i};
    }
    return std::pair{false, i};
  };
  auto [seen, slot] = find_slot();
  if (seen) return false;

  if ((table.used + 1) * 10 > table.slots.size() * 7) {
    std::vector<std::uint32_t> grown(table.slots.size() * 2);
    const std::size_t mask = grown.size() - 1;
    for (const std::uint32_t value : table.slots) {
      if (value == 0) continue;
      std::size_t i = entry_at(value).digest.lo & mask;
      while (grown[i] != 0) i = (i + 1) & mask;
      grown[i] = value;
    }
    table.slots = std::move(grown);
    slot = find_slot().second;
  }
  std::int64_t expires_at = core::saturating_add(now, kDuplicateWindowMs);
  if (!queue_.empty() && expires_at < queue_.back().expires_at) {
    expires_at = queue_.back().expires_at;
  }
  queue_.push_back({expires_at, digest});
  table.slots[slot] = encode(head_seq_ + queue_.size() - 1);
  ++table.used;
  return true;
}

std::size_t DuplicateFilter::expire_locked(std::int64_t now, std::size_t limit) {
  std::size_t expired = 0;
  while (expired < limit && !queue_.empty()) {
    ++examined_;
    const Entry& front = queue_.front();
    if (front.expires_at > now) break;
    // Its slot, then the entries after it in the probe run moved back over the gap (deletion
    // without tombstones), so that every entry stays reachable from its home slot.
    Table& table = table_for(front.digest);
    const std::size_t mask = table.slots.size() - 1;
    const std::uint32_t own = encode(head_seq_);
    std::size_t hole = front.digest.lo & mask;
    while (table.slots[hole] != own) hole = (hole + 1) & mask;
    for (std::size_t j = (hole + 1) & mask; table.slots[j] != 0; j = (j + 1) & mask) {
      const std::size_t home = entry_at(table.slots[j]).digest.lo & mask;
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      table.slots[hole] = table.slots[j];
      hole = j;
    }
    table.slots[hole] = 0;
    --table.used;
    queue_.pop_front();
    ++head_seq_;
    ++expired;
  }
  return expired;
}

std::size_t DuplicateFilter::sweep(std::int64_t now) {
  std::size_t total = 0;
  for (;;) {
    std::lock_guard lock(mu_);
    const std::size_t expired = expire_locked(now, kExpiryBatch);
    total += expired;
    if (expired < kExpiryBatch) return total;
  }
}

std::size_t DuplicateFilter::size() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t DuplicateFilter::entries_examined() {
  std::lock_guard lock(mu_);
  return examined_;
}

}  // namespace velkor::pipeline
