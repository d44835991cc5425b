#include "pipeline/duplicate_filter.h"

#include "core/saturating.h"
#include "pipeline/digest_index.h"

namespace velkor::pipeline {

namespace {

// Sequence numbers are kept modulo this in the index's handles, shifted by one so that no
// handle is 0; far more than the entries one filter can hold.
constexpr std::uint64_t kSeqModulus = 0xFFFF'FFFFULL;
// A sighting takes at most this many expired entries from the front; sweep takes the rest. It
// still knows an expired entry from a live one, so a late expiry changes no answer.
constexpr std::size_t kExpiriesPerSighting = 8;

}  // namespace

DuplicateFilter::DuplicateFilter() : DuplicateFilter(random_digest_key()) {}

DuplicateFilter::DuplicateFilter(const DigestKey& key)
    : key_(key), index_(std::make_unique<DigestIndex>()) {}

DuplicateFilter::~DuplicateFilter() = default;

std::uint32_t DuplicateFilter::handle(std::uint64_t seq) {
  return static_cast<std::uint32_t>(seq % kSeqModulus + 1);
}

const DuplicateFilter::Entry& DuplicateFilter::entry_at(std::uint32_t handle) const {
  const std::uint64_t offset = (handle - 1 + kSeqModulus - head_seq_ % kSeqModulus) % kSeqModulus;
  return queue_[offset];
}

bool DuplicateFilter::first_sighting(std::string_view bot_id, std::string_view id,
                                     std::int64_t now) {
  const EventDigest digest = event_digest(key_, bot_id, id);
  const auto digest_of = digests();
  std::lock_guard lock(mu_);
  expire_locked(now, kExpiriesPerSighting);
  // An entry past its expiry but not yet taken from the queue no longer counts.
  if (index_->find(digest, digest_of,
                   [&](std::uint32_t h) { return entry_at(h).expires_at > now; }) != nullptr) {
    return false;
  }
  std::int64_t expires_at = core::saturating_add(now, kDuplicateWindowMs);
  if (!queue_.empty() && expires_at < queue_.back().expires_at) {
    expires_at = queue_.back().expires_at;
  }
  queue_.push_back({expires_at, digest});
  index_->insert(digest, handle(head_seq_ + queue_.size() - 1), digest_of);
  return true;
}

std::size_t DuplicateFilter::expire_locked(std::int64_t now, std::size_t limit) {
  const auto digest_of = digests();
  std::size_t expired = 0;
  while (expired < limit && !queue_.empty()) {
    ++examined_;
    const Entry& front = queue_.front();
    if (front.expires_at > now) break;
    index_->erase(front.digest, handle(head_seq_), digest_of);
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
    if (expired < kExpiryBatch) break;
  }
  const auto digest_of = digests();
  for (std::size_t table = 0; table < DigestIndex::kTables; ++table) {
    std::lock_guard lock(mu_);
    index_->shrink(table, digest_of);
  }
  return total;
}

std::size_t DuplicateFilter::size() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::size_t DuplicateFilter::entries_examined() {
  std::lock_guard lock(mu_);
  return examined_;
}

std::size_t DuplicateFilter::index_slots() {
  std::lock_guard lock(mu_);
  return index_->slots();
}

}  // namespace velkor::pipeline
