/*
 * Wraps a SQLite connection in typed calls that return errors instead of throwing. Connection
 * compiles SQL into move-only Statement objects, which bind parameters, step through rows and read
 * type-checked columns. Transaction brackets work in BEGIN/COMMIT and rolls back on destruction.
 * When the Connection has a StatementCache, prepare_cached borrows a compiled statement by its SQL
 * text through take, and Statement::release resets it, clears its bindings and hands it back
 * through give_back instead of finalising it. Each failure becomes a StoreError carrying SQLite's
 * message, or a text built here that names the column and its types.
 */
#include "store/connection.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

#include "store/statement_cache.h"

namespace velkor::store {
namespace {

// Names a SQLite storage class for error texts. Anything other than the four value classes, which
// here means SQLITE_NULL, reads as "NULL".
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// Reads the connection's most recent error message, so it must be called right after the failing
// call, before another call on the same connection replaces that message.
StoreError error_of(sqlite3* db) { return StoreError::sqlite(sqlite3_errmsg(db)); }

}  // namespace

StatementCache::~StatementCache() {
  for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.stmt);
}

// Lends out the kept statement for this exact text. It returns nullptr when none is kept or the
// kept one is already lent, and then the caller compiles a fresh one.
sqlite3_stmt* StatementCache::take(std::string_view sql) {
  auto it = entries_.find(sql);
  if (it == entries_.end() || it->second.in_use) return nullptr;
  it->second.in_use = true;
  return it->second.stmt;
}

// Takes a statement back after use, and the first one handed back for a text becomes the kept one.
// Example: two uses of one text at once compile fresh statements A and B. If B comes back first it
// is inserted and kept, and A, coming back later, differs from the kept B and is finalised.
void StatementCache::give_back(std::string_view sql, sqlite3_stmt* stmt) {
  auto it = entries_.find(sql);
  const bool inserted = it == entries_.end();
  if (inserted) it = entries_.try_emplace(std::string(sql)).first;
  if (!inserted && it->second.stmt != stmt) {
    // Another statement of the same text is kept already: this one was a fresh extra.
    sqlite3_finalize(stmt);
    return;
  }
  it->second = {stmt, false};
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)) {}

// The statement already held is released first, so it is finalised or handed back rather than lost
// when overwritten.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// A cached statement is reset and unbound before going back, so the next borrower starts before
// the first row with every parameter NULL. A plain one is finalised. Both fields are cleared so a
// second call does nothing.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cache_ == nullptr) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cache_->give_back(sqlite3_sql(stmt_), stmt_);
  }
  stmt_ = nullptr;
  cache_ = nullptr;
}

StoreError Statement::last_error() const { return error_of(db_); }

namespace {
std::expected<void, StoreError> bound(int rc, sqlite3* db) {
  if (rc != SQLITE_OK) return std::unexpected(error_of(db));
  return {};
}
}  // namespace

std::expected<void, StoreError> Statement::bind_int64(int index, std::int64_t value) {
  return bound(sqlite3_bind_int64(stmt_, index, value), db_);
}

std::expected<void, StoreError> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string may change right after the
  // call. The length is passed explicitly, so embedded NUL bytes are kept.
  return bound(
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
      db_);
}

std::expected<void, StoreError> Statement::bind_blob(int index,
                                                     std::span<const std::uint8_t> value) {
  // A null pointer would bind NULL; an empty value must stay an empty BLOB.
  static const std::uint8_t kEmpty = 0;
  // kEmpty only supplies a non-null address; with a size of zero none of its bytes is read.
  const void* data = value.empty() ? &kEmpty : value.data();
  return bound(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT), db_);
}

std::expected<void, StoreError> Statement::bind_null(int index) {
  return bound(sqlite3_bind_null(stmt_, index), db_);
}

std::expected<void, StoreError> Statement::bind_optional_text(
    int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

std::expected<void, StoreError> Statement::bind_text_in_place(int index, std::string_view value) {
  // A null pointer would bind NULL; an empty value must stay an empty text.
  const char* data = value.empty() ? "" : value.data();
  // SQLITE_STATIC tells SQLite not to copy, which is why the caller must keep the text alive as
  // the header states.
  return bound(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8),
               db_);
}

std::expected<void, StoreError> Statement::bind_optional_text_in_place(
    int index, const std::optional<std::string_view>& value) {
  return value ? bind_text_in_place(index, *value) : bind_null(index);
}

std::expected<void, StoreError> Statement::bind_optional_int64(int index,
                                                               std::optional<std::int64_t> value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

std::expected<bool, StoreError> Statement::step() {
  // Any result other than a row or done, such as a busy database or a broken constraint, becomes
  // the connection's error.
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return std::unexpected(last_error());
  }
}

std::expected<void, StoreError> Statement::run() {
  // Discards every row, and the first failing step ends the loop with its error.
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// True when the column holds a value of the wanted type, false when it is NULL and NULL is
// allowed; an error for anything else.
std::expected<bool, StoreError> Statement::check_column(int index, Want want, bool nullable) const {
  // sqlite3_data_count is zero unless a row is ready, so this also rejects reads before the first
  // step or after the statement is done.
  if (index < 0 || index >= sqlite3_data_count(stmt_)) {
    return std::unexpected(StoreError::sqlite(fmt::format("列 {} 不存在", index)));
  }
  const int type = sqlite3_column_type(stmt_, index);
  const int expected_type = want == Want::kInteger ? SQLITE_INTEGER
                            : want == Want::kText  ? SQLITE_TEXT
                                                   : SQLITE_BLOB;
  if (type == expected_type) return true;
  if (type == SQLITE_NULL && nullable) return false;
  // The column name may be null, so "?" takes its place in the message.
  const char* name = sqlite3_column_name(stmt_, index);
  return std::unexpected(StoreError::sqlite(
      fmt::format("列 {} ({}) 类型不符: 应为 {}，实为 {}", index, name ? name : "?",
                  type_name(expected_type), type_name(type))));
}

std::expected<std::int64_t, StoreError> Statement::column_int64(int index) const {
  auto ok = check_column(index, Want::kInteger, false);
  if (!ok) return std::unexpected(ok.error());
  return sqlite3_column_int64(stmt_, index);
}

std::expected<std::optional<std::int64_t>, StoreError> Statement::column_optional_int64(
    int index) const {
  auto present = check_column(index, Want::kInteger, true);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::nullopt;
  return sqlite3_column_int64(stmt_, index);
}

namespace {
std::string text_at(sqlite3_stmt* stmt, int index) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  // The byte count is read after the text pointer, so it is the length of the text form. Passing
  // that length keeps NUL bytes inside the text.
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
}
}  // namespace

std::expected<std::string, StoreError> Statement::column_text(int index) const {
  auto ok = check_column(index, Want::kText, false);
  if (!ok) return std::unexpected(ok.error());
  return text_at(stmt_, index);
}

std::expected<std::optional<std::string>, StoreError> Statement::column_optional_text(
    int index) const {
  auto present = check_column(index, Want::kText, true);
  if (!present) return std::unexpected(present.error());
  if (!*present) return std::nullopt;
  return text_at(stmt_, index);
}

std::expected<std::vector<std::uint8_t>, StoreError> Statement::column_blob(int index) const {
  auto ok = check_column(index, Want::kBlob, false);
  if (!ok) return std::unexpected(ok.error());
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  // SQLite gives a null pointer for a zero-length BLOB, which becomes an empty vector here.
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>{};
}

std::expected<Statement, StoreError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail) !=
      SQLITE_OK) {
    return std::unexpected(error_of(db_));
  }
  // Wrapping the handle at once means each error return below finalises it through the Statement
  // destructor.
  Statement statement(db_, stmt);
  // Text with no statement in it, such as only whitespace or a comment, compiles to a null handle
  // with SQLITE_OK.
  if (stmt == nullptr) return std::unexpected(StoreError::sqlite("空语句"));
  const char* end = sql.data() + sql.size();
  // The rest of the text is compiled only to see whether it holds another statement. Trailing
  // whitespace or comments compile to nothing and are allowed, while a second statement or a
  // syntax error there refuses the whole text.
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* next = nullptr;
    const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, nullptr);
    sqlite3_finalize(next);
    if (rc != SQLITE_OK || next != nullptr) {
      return std::unexpected(StoreError::sqlite("一次只能准备一条语句"));
    }
  }
  return statement;
}

std::expected<Statement, StoreError> Connection::prepare_cached(std::string_view sql) {
  if (cache_ == nullptr) return prepare(sql);
  // A kept statement is reused as it is, because it was reset and unbound when handed back.
  if (sqlite3_stmt* kept = cache_->take(sql)) return Statement(db_, kept, cache_);
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  // Kept from now on under its own text (sqlite3_sql gives back exactly what was compiled).
  return Statement(db_, std::exchange(fresh->stmt_, nullptr), cache_);
}

std::expected<void, StoreError> Connection::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The message from sqlite3_exec is copied into the error before sqlite3_free releases it.
    StoreError error = StoreError::sqlite(message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::expected<Transaction, StoreError> Transaction::begin(Connection& connection) {
  // DEFERRED takes no lock until the first read or write inside the transaction.
  if (auto r = connection.exec("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // The result is ignored because a destructor has no way to report it.
  if (connection_ != nullptr) (void)connection_->exec("ROLLBACK");
}

std::expected<void, StoreError> Transaction::commit() {
  // Clearing connection_ after a commit makes a second commit return this error and stops the
  // destructor from rolling back.
  if (connection_ == nullptr) return std::unexpected(StoreError::sqlite("事务已结束"));
  auto r = connection_->exec("COMMIT");
  if (r) connection_ = nullptr;  // on failure the destructor rolls back
  return r;
}

}  // namespace velkor::store
