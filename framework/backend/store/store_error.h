// The error of every store operation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace velkor::store {

struct StoreError {
  enum class Kind { kSqlite, kValueTooLarge };

  Kind kind = Kind::kSqlite;
  std::string message;      // Sqlite: the database's (or the store's) error text
  std::uint64_t bytes = 0;  // ValueTooLarge: the refused value's length

  static StoreError sqlite(std::string message) { return {Kind::kSqlite, std::move(message), 0}; }
  static StoreError value_too_large(std::uint64_t bytes) {
    return {Kind::kValueTooLarge, {}, bytes};
  }

  // "存储错误: {message}" or "KV 值超限: {bytes} 字节 > 1MB".
  std::string to_string() const;
};

// Largest app_kv value accepted, in bytes (a value of exactly this length is accepted).
inline constexpr std::uint64_t kMaxKvValueBytes = 1048576;

}  // namespace velkor::store
