/*
 * Keeps the store's local records in settings. App keys are checked byte by byte; setting reads
 * turn a store error into a logged absence; JSON values are written as compact text through
 * write_setting_logged. The source record is one object stored under kSourcePrefix plus the app
 * name. The meta merge first reads the current app.meta value, changes only its two store members,
 * and writes it back only when one of them changed, so merging the same data again costs a read
 * and no write.
 */
#include "cloud/app_store_records.h"

#include <fmt/format.h>

#include <string>

#include "cloud/reply.h"
#include "cloud/session.h"
#include "core/clock.h"
#include "core/json/json_write.h"
#include "core/log.h"
#include "store/settings.h"

namespace velkor::cloud {

namespace {

constexpr std::string_view kTarget = "velkor_admin::platform";

// The allowed bytes are given as explicit ASCII ranges, so no locale setting and no byte above
// 0x7F counts as a letter; '/' and every other separator fall outside the set.
bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool is_valid_app_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  bool only_dots = true;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (!key_char(key[i])) return false;
    // Each byte is compared with the one before it, so "a..b" fails at index 2. The i > 0 test
    // keeps a leading dot legal, as in ".a".
    if (key[i] == '.' && i > 0 && key[i - 1] == '.') return false;
    if (key[i] != '.') only_dots = false;
  }
  // Among keys made only of dots, only "." reaches this line: ".." and longer runs already failed
  // the double-dot test inside the loop.
  return !only_dots;
}

std::string string_member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::optional<std::string> read_config_value(store::Store& store, std::string_view key) {
  auto value = store::read_setting(store, key);
  if (!value) {
    log::warn(kTarget, fmt::format("framework_config 读取失败: {}", value.error().to_string()),
              {{"key", key}});
    return std::nullopt;
  }
  return std::move(*value);
}

void save_setting_json_logged(store::Store& store, std::string_view key,
                              const nlohmann::json& value) {
  write_setting_logged(store, key, core::json_text(value));
}

void write_store_source_record(store::Store& store, std::string_view name, std::string_view key,
                               std::string_view version, std::string_view sha256,
                               std::string_view display_name, std::string_view summary) {
  // A default nlohmann object keeps its keys sorted, so the stored text lists them in byte order
  // whatever order they are written in here.
  const nlohmann::json record = {{"app_key", key},         {"display_name", display_name},
                                 {"installed_at", core::now_ms()}, {"origin", "store"},
                                 {"sha256", sha256},       {"summary", summary},
                                 {"version", version}};
  save_setting_json_logged(store, fmt::format("{}{}", kSourcePrefix, name), record);
}

void delete_store_source_record(store::Store& store, std::string_view name) {
  (void)store::delete_setting(store, fmt::format("{}{}", kSourcePrefix, name));
}

void merge_store_meta(store::Store& store, std::string_view name, std::string_view icon,
                      std::string_view usage) {
  if (icon.empty() && usage.empty()) return;
  const std::string key = fmt::format("app.meta.{}", name);
  nlohmann::json meta = nlohmann::json::object();
  if (auto text = read_config_value(store, key)) {
    // Parsing without exceptions turns bad text into a discarded value. That value fails
    // is_object, so meta stays {}.
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) meta = std::move(parsed);
  }
  bool changed = false;
  auto set = [&](const char* member, std::string_view value) {
    if (value.empty()) return;
    auto it = meta.find(member);
    // An equal string that is already present is skipped and does not set changed, so a merge that
    // repeats the stored data writes nothing.
    if (it != meta.end() && it->is_string() && it->get<std::string>() == value) return;
    meta[member] = value;
    changed = true;
  };
  set("icon", icon);
  set("usage_md", usage);
  if (changed) save_setting_json_logged(store, key, meta);
}

}  // namespace velkor::cloud
