/*
 * Reads, writes, deletes and lists the text rows of the framework_config table, one row per key.
 * Each Store overload runs its statement inside store.with_connection, and the Connection
 * overloads of set_setting and delete_setting hold the SQL that the Store overloads wrap. Every
 * failed prepare, bind, step or column read stops the call and returns that error, except in
 * get_setting, which folds any error into "absent".
 */
#include "store/settings.h"

#include "store/like_pattern.h"
#include "store/try.h"

namespace velkor::store {

std::expected<std::optional<std::string>, StoreError> read_setting(Store& store,
                                                                   std::string_view key) {
  using Value = std::optional<std::string>;
  return store.with_connection([&](Connection& db) -> std::expected<Value, StoreError> {
    auto stmt = db.prepare("SELECT value FROM framework_config WHERE key=?1");
    if (!stmt) return std::unexpected(stmt.error());
    VELKOR_STORE_TRY(stmt->bind_text(1, key));
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // step gives false when no row matched, so an absent key becomes an empty optional, while a
    // stored "" still reaches the column read and comes back as Value("").
    if (!*row) return Value();
    // Fails for a stored value that is not text, such as a blob, so read_setting reports an error
    // rather than returning bytes.
    auto value = stmt->column_text(0);
    if (!value) return std::unexpected(value.error());
    return Value(std::move(*value));
  });
}

std::optional<std::string> get_setting(Store& store, std::string_view key) {
  // value_or collapses both an error and an absent key into nullopt, so callers cannot tell them
  // apart.
  return read_setting(store, key).value_or(std::nullopt);
}

std::expected<void, StoreError> set_setting(Connection& db, std::string_view key,
                                            std::string_view value) {
  // The ON CONFLICT(key) upsert keeps one row per key; excluded names the row being inserted, so
  // both value and updated_at are replaced by the new ones.
  auto stmt = db.prepare(
      "INSERT INTO framework_config(key, value, updated_at) VALUES(?1, ?2, ?3) "
      "ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=excluded.updated_at");
  if (!stmt) return std::unexpected(stmt.error());
  VELKOR_STORE_TRY(stmt->bind_text(1, key));
  VELKOR_STORE_TRY(stmt->bind_text(2, value));
  VELKOR_STORE_TRY(stmt->bind_int64(3, db.now_ms()));
  return stmt->run();
}

std::expected<void, StoreError> set_setting(Store& store, std::string_view key,
                                            std::string_view value) {
  return store.with_connection([&](Connection& db) { return set_setting(db, key, value); });
}

std::expected<bool, StoreError> delete_setting(Connection& db, std::string_view key) {
  auto stmt = db.prepare("DELETE FROM framework_config WHERE key=?1");
  if (!stmt) return std::unexpected(stmt.error());
  VELKOR_STORE_TRY(stmt->bind_text(1, key));
  VELKOR_STORE_TRY(stmt->run());
  // changes() counts the rows the DELETE removed: 0 when the key was absent, which becomes false.
  return db.changes() > 0;
}

std::expected<bool, StoreError> delete_setting(Store& store, std::string_view key) {
  return store.with_connection([&](Connection& db) { return delete_setting(db, key); });
}

std::expected<std::vector<std::pair<std::string, std::string>>, StoreError> list_settings(
    Store& store, std::string_view prefix) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  return store.with_connection([&](Connection& db) -> std::expected<Rows, StoreError> {
    // ESCAPE '\' lets the pattern mark '%', '_' and '\' as literal. Without ESCAPE, SQLite's LIKE
    // ignores case for ASCII letters. ORDER BY key gives ascending byte order.
    auto stmt = db.prepare(
        "SELECT key, value FROM framework_config WHERE key LIKE ?1 ESCAPE '\\' ORDER BY key");
    if (!stmt) return std::unexpected(stmt.error());
    // like_prefix_pattern escapes the prefix and appends '%', for example "a_" becomes "a\_%".
    VELKOR_STORE_TRY(stmt->bind_text(1, like_prefix_pattern(prefix)));
    Rows rows;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error());
      // The loop ends only when step reports no more rows. A failed column read anywhere drops
      // every row already collected.
      if (!*row) return rows;
      auto key = stmt->column_text(0);
      if (!key) return std::unexpected(key.error());
      auto value = stmt->column_text(1);
      if (!value) return std::unexpected(value.error());
      rows.emplace_back(std::move(*key), std::move(*value));
    }
  });
}

}  // namespace velkor::store
