// The framework_config settings table: text values under dotted keys.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/connection.h"
#include "store/store.h"

namespace velkor::store {

// The value stored under `key`; none when the key is absent and also when the read fails
// (callers fall back to their defaults). An empty stored value reads as "", not none.
std::optional<std::string> get_setting(Store& store, std::string_view key);

// As get_setting, for callers that tell a failed read from an absent key (to report it): none
// when the key is absent, the store's error when the read fails (a value that is not text
// included).
std::expected<std::optional<std::string>, StoreError> read_setting(Store& store,
                                                                   std::string_view key);

// Inserts or replaces the value of `key`, stamping updated_at with the store clock's now.
std::expected<void, StoreError> set_setting(Store& store, std::string_view key,
                                            std::string_view value);

// True when a row was deleted, false when the key did not exist.
std::expected<bool, StoreError> delete_setting(Store& store, std::string_view key);

// The two writes on a connection whose lock the caller already holds (inside
// Store::with_connection), so that several of them can share one Transaction.
std::expected<void, StoreError> set_setting(Connection& db, std::string_view key,
                                            std::string_view value);
std::expected<bool, StoreError> delete_setting(Connection& db, std::string_view key);

// Every (key, value) whose key begins with `prefix` (taken literally: "%", "_" and "\" match
// only themselves; ASCII letters match in either case), in ascending key order. The empty
// prefix lists every setting.
std::expected<std::vector<std::pair<std::string, std::string>>, StoreError> list_settings(
    Store& store, std::string_view prefix);

}  // namespace velkor::store
