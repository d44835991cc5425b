// Filling in the placeholders of a shell bridge script (the web shell's and the desktop
// shell's): values go in as JSON that is safe inside a script.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velkor::console {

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
