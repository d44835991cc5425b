// The error of every store operation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace velkor::store {

struct StoreError {
  enum class Kind { kSqlite, kValueTooLarge, kClosed, kJournal };

  Kind kind = Kind::kSqlite;
  std::string message;      // Sqlite, Closed, Journal: the database's (or the store's) error text
  std::uint64_t bytes = 0;  // ValueTooLarge: the refused value's length

  static StoreError sqlite(std::string message) { return {Kind::kSqlite, std::move(message), 0}; }
  static StoreError value_too_large(std::uint64_t bytes) {
    return {Kind::kValueTooLarge, {}, bytes};
  }
  // A call made after the store was closed (Store::close): "存储错误: 数据库已关闭".
  static StoreError closed() { return {Kind::kClosed, "数据库已关闭", 0}; }
  // A message-log row the row journal could not take (a full disk, a journal file that cannot
  // be made): the store has logged it itself (Store::append_log_row). Written as a Sqlite one.
  static StoreError journal(std::string message) { return {Kind::kJournal, std::move(message), 0}; }

  // "存储错误: {message}" or "KV 值超限: {bytes} 字节 > 1MB".
  std::string to_string() const;
};

// Largest app_kv value accepted, in bytes (a value of exactly this length is accepted).
inline constexpr std::uint64_t kMaxKvValueBytes = 1048576;

}  // namespace velkor::store
