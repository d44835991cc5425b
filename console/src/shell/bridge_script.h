// The shell bridge script (the web shell's and the desktop shell's): one program that defines
// the shell's global object, __VELKOR_SHELL__, and a transport part per shell, kept as plain
// JavaScript in frontend/bridge/ and compiled in by the build; and filling in their
// placeholders, whose values go in as JSON that is safe inside a script.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velkor::console {

// kShared: the program both shells run (bridge.js); kWeb, kDesktop: a shell's transport part,
// which calls the program's installShell (web.js, desktop.js).
enum class BridgeTransport { kShared, kWeb, kDesktop };

// The text of one part as the build found it, placeholders included.
std::string_view bridge_program_source(BridgeTransport transport);

// The script a shell injects: `first_line` (a comment), then the shared program and the
// transport part in one function scope in strict mode. Placeholders are left as they are.
inline std::string shell_bridge_script(std::string_view first_line, BridgeTransport transport) {
  std::string script(first_line);
  script += "\n(() => {\n'use strict';\n";
  script += bridge_program_source(BridgeTransport::kShared);
  script += '\n';
  script += bridge_program_source(transport);
  script += "})();\n";
  return script;
}

// Replaces the first `placeholder` in `text` with `value`.
inline void replace_placeholder(std::string& text, std::string_view placeholder,
                                const std::string& value) {
  const auto at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
}

// JSON that is also safe inside a script: no "<" that could close it.
inline std::string script_json(const nlohmann::json& value) {
  std::string out;
  for (char c : value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace velkor::console
