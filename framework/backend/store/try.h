// Error propagation inside the store's sources (not part of the public interface).
#pragma once

#include <expected>
#include <utility>

// Returns the error of an std::expected expression from the enclosing function.
#define VELKOR_STORE_TRY(expr)                                       \
  do {                                                               \
    if (auto velkor_try_result_ = (expr); !velkor_try_result_) {     \
      return std::unexpected(std::move(velkor_try_result_).error()); \
    }                                                                \
  } while (false)
