#include "pipeline/duplicate_filter.h"

#include "core/saturating.h"
#include "pipeline/event_key.h"

namespace velkor::pipeline {

bool DuplicateFilter::first_sighting(std::string_view bot_id, std::string_view id,
                                     std::int64_t now) {
  auto key = event_key(bot_id, id);
  return map_.with_shard(key, [&](auto& map) {
    return map.try_emplace(std::move(key), core::saturating_add(now, kDuplicateWindowMs)).second;
  });
}

std::size_t DuplicateFilter::sweep(std::int64_t now) {
  std::size_t removed = 0;
  map_.for_each_shard([&](auto& map) {
    removed += std::erase_if(map, [&](const auto& entry) { return entry.second <= now; });
  });
  return removed;
}

}  // namespace velkor::pipeline
