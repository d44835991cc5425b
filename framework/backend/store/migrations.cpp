#include "store/migrations.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "store/try.h"

namespace velkor::store {
namespace {

// The version 1 schema. message_log has no correlation_id or audit_id here; step 3 adds them. IF
// NOT EXISTS leaves tables that are already present untouched.
constexpr const char* kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS app_kv (
  namespace  TEXT NOT NULL,
  key        TEXT NOT NULL,
  value      BLOB NOT NULL,
  expires_at INTEGER,
  PRIMARY KEY (namespace, key)
);
CREATE TABLE IF NOT EXISTS message_log (
  id        INTEGER PRIMARY KEY AUTOINCREMENT,
  ts        INTEGER NOT NULL, -- row time, Unix ms
  bot_id    TEXT NOT NULL,
  app       TEXT,             -- the app concerned
  direction TEXT NOT NULL,    -- in, out
  scene     TEXT NOT NULL,    -- c2c, group, channel, direct
  target    TEXT NOT NULL,
  status    TEXT NOT NULL,    -- received, sent, pending, error
  detail    TEXT
);
CREATE INDEX IF NOT EXISTS idx_msglog_ts ON message_log(ts);
CREATE TABLE IF NOT EXISTS framework_config (
  key        TEXT PRIMARY KEY,
  value      TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS app_manifest (
  name       TEXT PRIMARY KEY,
  snapshot   TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
)sql";

// These partial indexes name correlation_id and audit_id, so they can only run after step 3 has
// added those columns.
constexpr const char* kCreateV3Indexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_msglog_bot_correlation
  ON message_log(bot_id, correlation_id) WHERE correlation_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_msglog_pending_audit
  ON message_log(bot_id, audit_id, status) WHERE direction = 'out' AND audit_id IS NOT NULL;
)sql";

std::expected<void, StoreError> set_user_version(Connection& db, std::int64_t version) {
  // The version is an integer formatted into the statement text.
  return db.exec(fmt::format("PRAGMA user_version = {}", version));
}

std::expected<bool, StoreError> table_exists(Connection& db, const char* name) {
  // Counts entries of type table with the given name; 1 or more means the table exists.
  auto stmt = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1");
  if (!stmt) return std::unexpected(stmt.error());
  VELKOR_STORE_TRY(stmt->bind_text(1, name));
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::sqlite("sqlite_master 计数无结果"));
  auto count = stmt->column_int64(0);
  if (!count) return std::unexpected(count.error());
  return *count >= 1;
}

std::expected<std::vector<std::string>, StoreError> message_log_columns(Connection& db) {
  // Yields one row per column with the column name at index 1; a missing table yields no rows,
  // giving an empty list.
  auto stmt = db.prepare("PRAGMA table_info(message_log)");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return names;
    auto name = stmt->column_text(1);
    if (!name) return std::unexpected(name.error());
    names.push_back(std::move(*name));
  }
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

std::expected<void, StoreError> create_tables(Connection& db) {
  VELKOR_STORE_TRY(db.exec(kCreateTables));
  // Written only after every CREATE succeeded, since VELKOR_STORE_TRY returns on the first error.
  return set_user_version(db, 1);
}

std::expected<void, StoreError> rename_legacy_names(Connection& db) {
  auto plugin_kv = table_exists(db, "plugin_kv");
  if (!plugin_kv) return std::unexpected(plugin_kv.error());
  // A database that still has the legacy table name gets it renamed; one already using app_kv
  // skips this.
  if (*plugin_kv) VELKOR_STORE_TRY(db.exec("ALTER TABLE plugin_kv RENAME TO app_kv"));

  auto plugin_manifest = table_exists(db, "plugin_manifest");
  if (!plugin_manifest) return std::unexpected(plugin_manifest.error());
  if (*plugin_manifest) {
    VELKOR_STORE_TRY(db.exec("ALTER TABLE plugin_manifest RENAME TO app_manifest"));
  }

  auto columns = message_log_columns(db);
  if (!columns) return std::unexpected(columns.error());
  if (contains(*columns, "plugin")) {
    VELKOR_STORE_TRY(db.exec("ALTER TABLE message_log RENAME COLUMN plugin TO app"));
  }
  return set_user_version(db, 2);
}

// Each ADD COLUMN runs only when the column is absent, because SQLite rejects adding a column that
// already exists.
std::expected<void, StoreError> add_correlation_and_audit(Connection& db) {
  auto columns = message_log_columns(db);
  if (!columns) return std::unexpected(columns.error());
  if (!contains(*columns, "correlation_id")) {
    VELKOR_STORE_TRY(db.exec("ALTER TABLE message_log ADD COLUMN correlation_id TEXT"));
  }
  if (!contains(*columns, "audit_id")) {
    VELKOR_STORE_TRY(db.exec("ALTER TABLE message_log ADD COLUMN audit_id TEXT"));
  }
  VELKOR_STORE_TRY(db.exec(kCreateV3Indexes));
  return set_user_version(db, 3);
}

}  // namespace

std::expected<std::int64_t, StoreError> read_user_version(Connection& db) {
  auto stmt = db.prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::sqlite("user_version 无结果"));
  // A successful step with no row is turned into an error instead of reading column 0.
  return stmt->column_int64(0);
}

// Runs on every call; IF NOT EXISTS makes it a no-op once the index exists.
std::expected<void, StoreError> ensure_lookup_indexes(Connection& db) {
  // The audit result an outbound row held for audit is matched against.
  return db.exec(
      "CREATE INDEX IF NOT EXISTS idx_msglog_audit_result ON message_log(bot_id, audit_id) "
      "WHERE direction = 'in' AND audit_id IS NOT NULL");
}

std::expected<void, StoreError> migrate(Connection& db, std::int64_t version) {
  // The checks cascade: version 0 or below runs all three steps, 2 runs only the last, and 3 or
  // more runs none. A failing step returns at once, so the steps after it don't run.
  if (version < 1) VELKOR_STORE_TRY(create_tables(db));
  if (version < 2) VELKOR_STORE_TRY(rename_legacy_names(db));
  if (version < 3) VELKOR_STORE_TRY(add_correlation_and_audit(db));
  return {};
}

}  // namespace velkor::store
