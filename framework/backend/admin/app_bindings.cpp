/*
 * Rebuilds the host's app-to-bots table from the app.bind.* settings, one entry per matching key.
 */
#include "admin/app_bindings.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/settings.h"

namespace velkor::admin {

std::shared_ptr<host::BotBindings> load_app_bindings(store::Store& store) {
  auto bindings = std::make_shared<host::BotBindings>();
  auto listed = store::list_settings(store, kAppBindPrefix);
  if (!listed) return bindings;
  for (const auto& [key, value] : *listed) {
    // Only keys that begin with the exact prefix count, so the app name is the rest of the key.
    if (!key.starts_with(kAppBindPrefix)) continue;
    std::vector<std::string> bot_ids;
    const auto parsed = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_array()) {
      for (const auto& id : parsed) {
        if (!id.is_string()) {
          // One non-text element drops the whole list, and the app is then set with no bots, as
          // with bad JSON or a non-array.
          bot_ids.clear();
          break;
        }
        bot_ids.push_back(id.get<std::string>());
      }
    }
    bindings->set(key.substr(kAppBindPrefix.size()), std::move(bot_ids));
  }
  return bindings;
}

}  // namespace velkor::admin
