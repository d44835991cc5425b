// A hash map from text keys split into independently locked shards, so that threads working
// on different keys rarely wait for each other. Every access locks the one shard that holds
// its key; whole-map walks lock the shards one after another.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace velkor::core {

template <class V>
class ShardedMap {
 public:
  using Map = std::unordered_map<std::string, V>;

  // Runs fn(map) with the shard that holds `key` locked; returns what fn returns.
  template <class F>
  decltype(auto) with_shard(std::string_view key, F&& fn) {
    auto& shard = shards_[std::hash<std::string_view>{}(key) % kShards];
    std::lock_guard lock(shard.mu);
    return std::forward<F>(fn)(shard.map);
  }

  // Runs fn(map) on every shard in turn, each while it is locked.
  template <class F>
  void for_each_shard(F&& fn) {
    for (auto& shard : shards_) {
      std::lock_guard lock(shard.mu);
      fn(shard.map);
    }
  }

  // The number of entries, counted shard by shard (not a snapshot while others write).
  std::size_t size() {
    std::size_t n = 0;
    for_each_shard([&](Map& map) { n += map.size(); });
    return n;
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::mutex mu;
    Map map;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace velkor::core
