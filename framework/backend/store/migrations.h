// Schema creation and the migrations keyed on PRAGMA user_version (internal to the store).
#pragma once

#include <cstdint>
#include <expected>

#include "store/connection.h"
#include "store/store_error.h"

namespace velkor::store {

std::expected<std::int64_t, StoreError> read_user_version(Connection& db);

// Brings a database at `version` to the current schema: 0 (or below) creates the tables,
// 1 renames the legacy plugin_* names, 2 adds the correlation and audit columns and their
// indexes. Each step records its version only after all of its statements succeeded, and
// each may be repeated safely. Versions of 3 and above are left alone.
// Indexes that need no new schema version (queries stay correct without them), created when
// missing; nothing is written when they are there.
std::expected<void, StoreError> ensure_lookup_indexes(Connection& db);

std::expected<void, StoreError> migrate(Connection& db, std::int64_t version);

}  // namespace velkor::store
