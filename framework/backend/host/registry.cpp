/*
 * Three maps used from many threads, each behind its own shared_mutex: readers take a shared lock
 * and writers a unique one. Results leave as copies (shared_ptrs, optionals or vectors), so
 * callers go on using them after the lock is released. The transparent std::less<> comparator lets
 * a string_view key be looked up without first building a string.
 */
#include "host/registry.h"

#include <algorithm>

#include "core/utf8.h"

namespace velkor::host {

void AppRegistry::insert(const std::string& name, std::shared_ptr<AppEntry> entry) {
  // Declared before the lock, so it is destroyed after the lock is released: if this held the old
  // entry's last reference, that entry is destroyed without the mutex held.
  std::shared_ptr<AppEntry> replaced;  // released after the lock
  std::unique_lock lock(mutex_);
  auto& slot = entries_[name];
  replaced = std::move(slot);
  slot = std::move(entry);
}

std::shared_ptr<AppEntry> AppRegistry::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<AppEntry> AppRegistry::remove(std::string_view name) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return nullptr;
  auto entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

std::vector<std::shared_ptr<AppEntry>> AppRegistry::snapshot() const {
  std::shared_lock lock(mutex_);
  std::vector<std::shared_ptr<AppEntry>> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(entry);
  return out;
}

std::optional<std::string> ToolsRegistry::try_register(std::string_view name, RegisteredTool tool) {
  const std::string_view key = core::trim_unicode_space(name);
  std::unique_lock lock(mutex_);
  // try_emplace moves `tool` only when the key is new. On a clash it returns the existing owner:
  // if A holds "x", B registering " x" gets "A" back.
  auto [it, inserted] = tools_.try_emplace(std::string(key), std::move(tool));
  if (!inserted) return it->second.owner;
  return std::nullopt;
}

std::optional<RegisteredTool> ToolsRegistry::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  auto it = tools_.find(core::trim_unicode_space(name));
  if (it == tools_.end()) return std::nullopt;
  return it->second;
}

void ToolsRegistry::remove_owned_by(std::string_view owner) {
  std::unique_lock lock(mutex_);
  // Owner names are compared exactly, with no trimming.
  std::erase_if(tools_, [&](const auto& row) { return row.second.owner == owner; });
}

std::vector<ToolRow> ToolsRegistry::list() const {
  std::shared_lock lock(mutex_);
  std::vector<ToolRow> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back({name, tool});
  return out;
}

void BotBindings::set(const std::string& app, std::vector<std::string> bot_ids) {
  std::unique_lock lock(mutex_);
  // An empty list erases the entry rather than being stored, so get() then reports none instead of
  // an empty vector.
  if (bot_ids.empty()) {
    bindings_.erase(app);
  } else {
    bindings_[app] = std::move(bot_ids);
  }
}

void BotBindings::erase(std::string_view app) {
  std::unique_lock lock(mutex_);
  if (auto it = bindings_.find(app); it != bindings_.end()) bindings_.erase(it);
}

std::optional<std::vector<std::string>> BotBindings::get(std::string_view app) const {
  std::shared_lock lock(mutex_);
  auto it = bindings_.find(app);
  if (it == bindings_.end()) return std::nullopt;
  return it->second;
}

bool BotBindings::serves(std::string_view app, std::string_view bot_id) const {
  std::shared_lock lock(mutex_);
  auto it = bindings_.find(app);
  // Bot ids are compared byte for byte, with no trimming or case folding.
  if (it == bindings_.end() || it->second.empty()) return true;
  return std::ranges::find(it->second, bot_id) != it->second.end();
}

}  // namespace velkor::host
