#include "store/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "core/utf8.h"
#include "store/migrations.h"
#include "store/try.h"

namespace velkor::store {
namespace {

// A "file:" URI naming exactly `path`: every byte that could start a URI parameter or escape
// is percent-encoded, so no path can switch on URI options such as mode=memory. An absolute
// path gets an empty authority ("file://" + path): after a bare "file:" a path beginning with
// "//" would have its first component read as a host name.
std::string file_uri(std::string_view path) {
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri.push_back(ch);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

std::expected<void, StoreError> configure_and_migrate(sqlite3* db, const core::Clock& clock) {
  Connection connection(db, clock);
  // The busy timeout goes first: switching to WAL needs a lock, and a database that another
  // connection holds must be waited for, not failed at once.
  {
    auto busy = connection.prepare("PRAGMA busy_timeout = 5000");
    if (!busy) return std::unexpected(busy.error());
    VELKOR_STORE_TRY(busy->run());
  }
  {
    auto wal = connection.prepare("PRAGMA journal_mode = WAL");
    if (!wal) return std::unexpected(wal.error());
    VELKOR_STORE_TRY(wal->run());
  }
  auto version = read_user_version(connection);
  if (!version) return std::unexpected(version.error());
  return migrate(connection, *version);
}

}  // namespace

std::string StoreError::to_string() const {
  if (kind == Kind::kValueTooLarge) return fmt::format("KV 值超限: {} 字节 > 1MB", bytes);
  return fmt::format("存储错误: {}", message);
}

Store::~Store() { sqlite3_close_v2(db_); }

std::expected<std::shared_ptr<Store>, StoreError> open_store(const std::filesystem::path& path,
                                                             const core::Clock& clock) {
  const std::string& native = path.native();
  if (native.empty()) return std::unexpected(StoreError::sqlite("数据库路径为空"));
  if (native.find('\0') != std::string::npos || !core::is_valid_utf8(native)) {
    return std::unexpected(StoreError::sqlite("数据库路径不是有效的 UTF-8 文本"));
  }

  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(file_uri(native).c_str(), &raw, flags, nullptr);
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(StoreError::sqlite(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // SQLite quietly falls back to read-only access when the file cannot be opened for writing;
  // every later write would fail.
  if (sqlite3_db_readonly(db.get(), "main") == 1) {
    return std::unexpected(StoreError::sqlite(std::string(kReadOnlyDatabaseText)));
  }

  VELKOR_STORE_TRY(configure_and_migrate(db.get(), clock));
  return std::shared_ptr<Store>(new Store(db.release(), clock));
}

std::expected<std::int64_t, StoreError> purge_expired_kv(Store& store) {
  return store.with_connection([](Connection& db) -> std::expected<std::int64_t, StoreError> {
    auto stmt = db.prepare("DELETE FROM app_kv WHERE expires_at IS NOT NULL AND expires_at <= ?1");
    if (!stmt) return std::unexpected(stmt.error());
    VELKOR_STORE_TRY(stmt->bind_int64(1, db.now_ms()));
    VELKOR_STORE_TRY(stmt->run());
    return db.changes();
  });
}

std::expected<bool, StoreError> delete_app_kv(Store& store, std::string_view ns,
                                              std::string_view key) {
  return store.with_connection([&](Connection& db) -> std::expected<bool, StoreError> {
    auto stmt = db.prepare("DELETE FROM app_kv WHERE namespace=?1 AND key=?2");
    if (!stmt) return std::unexpected(stmt.error());
    VELKOR_STORE_TRY(stmt->bind_text(1, ns));
    VELKOR_STORE_TRY(stmt->bind_text(2, key));
    VELKOR_STORE_TRY(stmt->run());
    return db.changes() > 0;
  });
}

}  // namespace velkor::store
