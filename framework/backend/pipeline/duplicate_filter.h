// Remembers the event ids seen in the last ten minutes, per bot, so that a dispatch the
// platform delivers twice is handled once. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/sharded_map.h"

namespace velkor::pipeline {

// How long an id is remembered from its first sighting.
inline constexpr std::int64_t kDuplicateWindowMs = 600'000;

class DuplicateFilter {
 public:
  // True for the first sighting of (bot_id, id), which is then remembered until
  // now + kDuplicateWindowMs; false while it is remembered (whatever its expiry: only a sweep
  // forgets). A repeat does not extend the entry.
  bool first_sighting(std::string_view bot_id, std::string_view id, std::int64_t now);

  // Forgets every id whose expiry is <= now; returns how many.
  std::size_t sweep(std::int64_t now);

  std::size_t size() { return map_.size(); }

 private:
  core::ShardedMap<std::int64_t> map_;  // key -> expiry (Unix ms)
};

}  // namespace velkor::pipeline
