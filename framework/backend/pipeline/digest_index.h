// A hash index from 128-bit digests (pipeline/event_digest.h) to 32-bit handles that the owner
// gives meaning to (a position in a queue of records, say): 256 open-addressing tables with
// linear probing, chosen by the digest's top byte, each growing on its own, so that no growth
// moves more than a small share of the entries. The index keeps no digest: the owner's
// `digest_of(handle)` reads it from the record. Handle 0 is reserved. Not thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "pipeline/event_digest.h"

namespace velkor::pipeline {

class DigestIndex {
 public:
  // The slot of the first handle for `digest` that `match(handle)` accepts, or null.
  template <class DigestOf, class Match>
  std::uint32_t* find(const EventDigest& digest, DigestOf&& digest_of, Match&& match) {
    Table& table = table_for(digest);
    const std::size_t mask = table.slots.size() - 1;
    for (std::size_t i = digest.lo & mask; table.slots[i] != 0; i = (i + 1) & mask) {
      const std::uint32_t handle = table.slots[i];
      if (digest_of(handle) == digest && match(handle)) return &table.slots[i];
    }
    return nullptr;
  }

  // Adds `handle` for `digest` (growing its table when 70% full).
  template <class DigestOf>
  void insert(const EventDigest& digest, std::uint32_t handle, DigestOf&& digest_of) {
    Table& table = table_for(digest);
    if ((table.used + 1) * 10 > table.slots.size() * 7) {
      std::vector<std::uint32_t> grown(table.slots.size() * 2);
      const std::size_t mask = grown.size() - 1;
      for (const std::uint32_t value : table.slots) {
        if (value == 0) continue;
        std::size_t i = digest_of(value).lo & mask;
        while (grown[i] != 0) i = (i + 1) & mask;
        grown[i] = value;
      }
      table.slots = std::move(grown);
    }
    const std::size_t mask = table.slots.size() - 1;
    std::size_t i = digest.lo & mask;
    while (table.slots[i] != 0) i = (i + 1) & mask;
    table.slots[i] = handle;
    ++table.used;
  }

  // Removes `handle`, which must be there under `digest`. The handles after it in its probe run
  // move back over the gap (deletion without tombstones), so each stays reachable from its home.
  template <class DigestOf>
  void erase(const EventDigest& digest, std::uint32_t handle, DigestOf&& digest_of) {
    Table& table = table_for(digest);
    const std::size_t mask = table.slots.size() - 1;
    std::size_t hole = digest.lo & mask;
    while (table.slots[hole] != handle) hole = (hole + 1) & mask;
    for (std::size_t j = (hole + 1) & mask; table.slots[j] != 0; j = (j + 1) & mask) {
      const std::size_t home = digest_of(table.slots[j]).lo & mask;
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      table.slots[hole] = table.slots[j];
      hole = j;
    }
    table.slots[hole] = 0;
    --table.used;
  }

 private:
  static constexpr std::size_t kTables = 256;
  static constexpr std::size_t kInitialSlots = 8;
  struct Table {
    std::vector<std::uint32_t> slots = std::vector<std::uint32_t>(kInitialSlots);
    std::size_t used = 0;
  };

  Table& table_for(const EventDigest& digest) { return tables_[digest.hi >> 56]; }

  std::array<Table, kTables> tables_;
};

}  // namespace velkor::pipeline
