// For the fuzz harnesses that check a reader's nesting bound against the document it read.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace velkor::fuzz {

// The most containers open at once in `value`, without recursion.
inline std::size_t json_depth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [at, depth] = todo.back();
    todo.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *at) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace velkor::fuzz
