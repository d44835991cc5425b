// The embedded SQLite database: one connection behind one mutex, shared by every module.
//
//   auto store = open_store(dir / "velkor.db");
//   if (!store) return fail(store.error().to_string());
//   (*store)->with_connection([](Connection& db) -> std::expected<void, StoreError> { ... });
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/clock.h"
#include "store/connection.h"
#include "store/store_error.h"

struct sqlite3;

namespace velkor::store {

// One SQLite connection and the lock that serialises every use of it. Made by open_store
// and shared by std::shared_ptr; the connection closes when the last reference goes.
class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs fn(Connection&) with the store lock held and returns what fn returns. The
  // Connection, and every Statement prepared on it, is valid only inside fn. The lock is
  // not reentrant: fn must not call another store operation.
  template <class Fn>
  std::invoke_result_t<Fn, Connection&> with_connection(Fn&& fn) {
    std::lock_guard lock(mutex_);
    Connection connection(db_, *clock_);
    return std::forward<Fn>(fn)(connection);
  }

  // The clock every stored time is read from.
  const core::Clock& clock() const { return *clock_; }

 private:
  friend std::expected<std::shared_ptr<Store>, StoreError> open_store(const std::filesystem::path&,
                                                                      const core::Clock&);
  Store(sqlite3* db, const core::Clock& clock) : db_(db), clock_(&clock) {}

  std::mutex mutex_;
  sqlite3* db_;
  const core::Clock* clock_;
};

// The error text of a database that SQLite could open for reading only.
inline constexpr std::string_view kReadOnlyDatabaseText =
    "数据库只能以只读方式打开，请检查文件权限";

// Opens (creating when missing) the database file at `path`, sets a busy timeout of 5000 ms
// (so a database another connection holds is waited for), then WAL mode, and migrates the
// schema to the current version (3). A file that can be opened for reading only is an error
// (kReadOnlyDatabaseText), not a store whose every write fails. Nothing else is written:
// expired app_kv rows stay until purge_expired_kv. `path` is taken literally (no URI
// parameters) and must be valid UTF-8 without NUL. `clock` must outlive the store.
std::expected<std::shared_ptr<Store>, StoreError> open_store(
    const std::filesystem::path& path, const core::Clock& clock = core::Clock::system());

// The schema version that open_store leaves in PRAGMA user_version.
inline constexpr std::int64_t kSchemaVersion = 3;

// Deletes every app_kv row whose expires_at is set and not later than the clock's now.
// Returns the number of rows deleted.
std::expected<std::int64_t, StoreError> purge_expired_kv(Store& store);

// Deletes the app_kv row (ns, key); true when a row existed.
std::expected<bool, StoreError> delete_app_kv(Store& store, std::string_view ns,
                                              std::string_view key);

}  // namespace velkor::store
