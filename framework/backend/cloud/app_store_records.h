// The store's local records: the app key rule, where an installed store app came from
// (app.source.<name>) and the store's display data merged into app.meta.<name>.
//
// Every write here is best effort: a failed write is logged (WARN "framework_config 写入失败: {}"
// with the key) and otherwise ignored.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::store {
class Store;
}

namespace velkor::cloud {

inline constexpr std::string_view kSourcePrefix = "app.source.";
inline constexpr std::string_view kInvalidAppKeyText =
    "app_key 非法（仅允许字母数字与 . _ -，≤64 字符）";

// 1 to 64 bytes of ASCII letters, digits, '.', '_' and '-', never two dots in a row, and not
// made of dots alone (".": the package cache folder itself). A valid key never leaves the apps
// folder as a file or folder name.
bool is_valid_app_key(std::string_view key);

// Writes app.source.<name>: {app_key, display_name, installed_at: now, origin: "store", sha256,
// summary, version}, compact, keys in byte order.
void write_store_source_record(store::Store& store, std::string_view name, std::string_view key,
                               std::string_view version, std::string_view sha256,
                               std::string_view display_name, std::string_view summary);

// Deletes app.source.<name>, ignoring failures.
void delete_store_source_record(store::Store& store, std::string_view name);

// Merges the store's `icon` and `usage_md` into app.meta.<name> (an absent or unreadable value,
// or one that is not a JSON object, counts as {}); empty texts and unchanged values are left
// alone, and nothing is written when nothing changed.
void merge_store_meta(store::Store& store, std::string_view name, std::string_view icon,
                      std::string_view usage);

// One setting; a store error is logged at WARN ("framework_config 读取失败: {}", field key) and
// counts as absent.
std::optional<std::string> read_config_value(store::Store& store, std::string_view key);

// The value's compact JSON text written to `key`; a failure is logged at WARN.
void save_setting_json_logged(store::Store& store, std::string_view key,
                              const nlohmann::json& value);

// The member `key` of `value` when it is a string, else "".
std::string string_member(const nlohmann::json& value, std::string_view key);

}  // namespace velkor::cloud
