// The bots each app serves, as kept in the settings table: app.bind.<app> holds a JSON array of
// bot ids. Read once at start-up into the host's binding table.
#pragma once

#include <memory>
#include <string_view>

#include "host/registry.h"
#include "store/store.h"

namespace velkor::admin {

inline constexpr std::string_view kAppBindPrefix = "app.bind.";

// One entry per app.bind.<app> setting: its bot ids, in stored order. A value that is not an
// array of texts binds nothing (the app serves every bot). A failing listing gives no bindings.
std::shared_ptr<host::BotBindings> load_app_bindings(store::Store& store);

}  // namespace velkor::admin
