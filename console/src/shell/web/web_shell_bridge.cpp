/*
 * Builds the web shell's bridge script from the shared bridge template for the web transport. It
 * fills the template's three placeholders with JSON: the allowed origins, the application's name
 * and version, and the window permissions.
 */
#include "console/src/shell/web/web_shell_bridge.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "console/src/shell/bridge_script.h"

namespace velkor::console {
std::string web_shell_bridge_script(std::span<const std::string> origins,
                                    const ShellContext& context) {
  // Placeholders: __ORIGINS__, __APP__ and __GRANTS__ are replaced by JSON values.
  std::string script = shell_bridge_script("// The shell's page interface (console web shell).",
                                           BridgeTransport::kWeb);
  replace_placeholder(
      script, "__ORIGINS__",
      script_json(nlohmann::json(std::vector<std::string>(origins.begin(), origins.end()))));
  const nlohmann::json app = {{"name", context.product_name}, {"version", context.version.text()}};
  replace_placeholder(script, "__APP__", script_json(app));
  replace_placeholder(script, "__GRANTS__",
                      script_json(nlohmann::json(context.window_permissions)));
  return script;
}

}  // namespace velkor::console
