// Statements on the store's connection, for code running under Store::with_connection.
//
// Column reads are type-checked: a column whose stored type is not the one asked for, or a
// NULL where a value is required, is a StoreError (Kind::kSqlite), never a silent conversion.
//
//   auto stmt = db.prepare("SELECT value FROM framework_config WHERE key=?1");
//   if (!stmt) return std::unexpected(stmt.error());
//   if (auto r = stmt->bind_text(1, key); !r) return std::unexpected(r.error());
//   auto row = stmt->step();              // true: a row is ready; false: done
//   if (row && *row) value = stmt->column_text(0);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "store/store_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velkor::store {

class StatementCache;

// One prepared statement; finalised when destroyed. Move-only. Parameters and columns are
// numbered as in SQLite: parameters from 1 (?1), columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  std::expected<void, StoreError> bind_int64(int index, std::int64_t value);
  std::expected<void, StoreError> bind_text(int index, std::string_view value);
  std::expected<void, StoreError> bind_blob(int index, std::span<const std::uint8_t> value);
  std::expected<void, StoreError> bind_null(int index);
  // NULL when absent.
  std::expected<void, StoreError> bind_optional_text(int index,
                                                     const std::optional<std::string>& value);
  std::expected<void, StoreError> bind_optional_int64(int index, std::optional<std::int64_t> value);
  // As bind_text, without a copy: the text must stay as it is until the statement is handed
  // back or destroyed (which clears its bindings), or the parameter is bound again.
  std::expected<void, StoreError> bind_text_in_place(int index, std::string_view value);
  // NULL when absent.
  std::expected<void, StoreError> bind_optional_text_in_place(
      int index, const std::optional<std::string_view>& value);

  // Advances to the next row: true when a row is ready to read, false when the statement is
  // done.
  std::expected<bool, StoreError> step();
  // Steps until done, for statements whose rows (if any) are not needed.
  std::expected<void, StoreError> run();

  int column_count() const;
  std::expected<std::int64_t, StoreError> column_int64(int index) const;
  std::expected<std::optional<std::int64_t>, StoreError> column_optional_int64(int index) const;
  std::expected<std::string, StoreError> column_text(int index) const;
  std::expected<std::optional<std::string>, StoreError> column_optional_text(int index) const;
  std::expected<std::vector<std::uint8_t>, StoreError> column_blob(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Statement(sqlite3* db, sqlite3_stmt* stmt, StatementCache* cache)
      : db_(db), stmt_(stmt), cache_(cache) {}
  void release();

  enum class Want { kInteger, kText, kBlob };
  std::expected<bool, StoreError> check_column(int index, Want want, bool nullable) const;
  StoreError last_error() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  StatementCache* cache_ = nullptr;  // set: stmt_ is reset and handed back, not finalised
};

// The store's connection while its lock is held. Not copyable; valid only inside the
// callback of Store::with_connection.
class Connection {
 public:
  Connection(sqlite3* db, const core::Clock& clock, StatementCache* cache = nullptr)
      : db_(db), clock_(clock), cache_(cache) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares one statement; text after the first statement is an error.
  std::expected<Statement, StoreError> prepare(std::string_view sql);
  // As prepare, for a statement run again and again (one fixed SQL text): the compiled form is
  // kept by the store and reused. A second use of the same text while the first Statement is
  // still alive gets a fresh one.
  std::expected<Statement, StoreError> prepare_cached(std::string_view sql);
  // Runs a batch of statements without parameters.
  std::expected<void, StoreError> exec(const std::string& sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // The store clock's now, for stored times.
  std::int64_t now_ms() const { return clock_.now_ms(); }

 private:
  sqlite3* db_;
  const core::Clock& clock_;
  StatementCache* cache_;
};

// A deferred transaction that rolls back unless committed.
class Transaction {
 public:
  static std::expected<Transaction, StoreError> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  std::expected<void, StoreError> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;  // null once committed or rolled back
};

}  // namespace velkor::store
