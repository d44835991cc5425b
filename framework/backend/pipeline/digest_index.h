// A hash index from 128-bit digests (pipeline/event_digest.h) to 32-bit handles that the owner
// gives meaning to (a position in a queue of records, say): 256 open-addressing tables with
// linear probing, chosen by the digest's top byte, each growing on its own, so that no growth
// moves more than a small share of the entries; a table the owner's sweep finds mostly empty
// shrinks the same way, one table at a time. The index keeps no digest: the owner's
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
      rebuild(table, table.slots.size() * 2, digest_of);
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

  static constexpr std::size_t kTables = 256;

  // Rebuilds table `table` (below kTables) smaller once fewer than an eighth of its slots are
  // used: to the fewest slots, no fewer than it starts with, at which it is at most half full,
  // so that neither growth nor another shrink follows until its entries change by 40% or more.
  // Touches the slots of that table alone.
  template <class DigestOf>
  void shrink(std::size_t table, DigestOf&& digest_of) {
    Table& t = tables_[table];
    if (t.used * 8 >= t.slots.size()) return;
    std::size_t size = kInitialSlots;
    while (t.used * 2 > size) size *= 2;
    if (size < t.slots.size()) rebuild(t, size, digest_of);
  }

  // The slots of all tables, used or not: 4 bytes each.
  std::size_t slots() const {
    std::size_t total = 0;
    for (const Table& t : tables_) total += t.slots.size();
    return total;
  }

 private:
  static constexpr std::size_t kInitialSlots = 8;
  struct Table {
    std::vector<std::uint32_t> slots = std::vector<std::uint32_t>(kInitialSlots);
    std::size_t used = 0;
  };

  Table& table_for(const EventDigest& digest) { return tables_[digest.hi >> 56]; }

  // Moves the handles of `table` into `size` slots (a power of two that holds them all).
  template <class DigestOf>
  static void rebuild(Table& table, std::size_t size, DigestOf&& digest_of) {
    std::vector<std::uint32_t> slots(size);
    const std::size_t mask = size - 1;
    for (const std::uint32_t value : table.slots) {
      if (value == 0) continue;
      std::size_t i = digest_of(value).lo & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = value;
    }
    table.slots = std::move(slots);
  }

  std::array<Table, kTables> tables_;
};

}  // namespace velkor::pipeline
