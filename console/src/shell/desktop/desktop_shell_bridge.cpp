/*
 * Builds the desktop bridge script by taking the shared template for the desktop transport and
 * filling each placeholder with a JSON value from script_json. The origin, handler and receiver
 * names come from the constants of desktop_shell_bridge.h. The label, app info, permissions and
 * key come from the arguments.
 */
#include "console/src/shell/desktop/desktop_shell_bridge.h"

#include <nlohmann/json.hpp>

#include "console/src/shell/bridge_script.h"

namespace velkor::console {
std::string desktop_shell_bridge_script(std::string_view label, const ShellContext& context,
                                        std::string_view key) {
  // Placeholders: __ORIGIN__, __LABEL__, __APP__, __GRANTS__, __HANDLER__, __RECEIVER__ and
  // __KEY__ are replaced by JSON values.
  std::string script = shell_bridge_script("// The shell's page interface (desktop shell).",
                                           BridgeTransport::kDesktop);
  replace_placeholder(script, "__ORIGIN__", script_json(std::string(kDesktopOrigin)));
  replace_placeholder(script, "__HANDLER__", script_json(std::string(kDesktopMessageHandler)));
  replace_placeholder(script, "__LABEL__", script_json(std::string(label)));
  // Page scripts read the app's product name and version text from this object.
  const nlohmann::json app = {{"name", context.product_name}, {"version", context.version.text()}};
  replace_placeholder(script, "__APP__", script_json(app));
  replace_placeholder(script, "__GRANTS__",
                      script_json(nlohmann::json(context.window_permissions)));
  replace_placeholder(script, "__RECEIVER__", script_json(std::string(kDesktopEventReceiver)));
  // The key differs per call, so each window's script carries its own secret.
  replace_placeholder(script, "__KEY__", script_json(std::string(key)));
  return script;
}

}  // namespace velkor::console
