// ASCII case folding for protocol words (URL schemes, header names, file extensions, level
// names). Only 'A'..'Z' fold; every other byte, UTF-8 included, compares as it is, whatever the
// process locale.
#pragma once

#include <string>
#include <string_view>

namespace velkor::core {

constexpr char ascii_to_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` have the same length and the same bytes once 'A'..'Z' read as 'a'..'z'.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_to_lower(a[i]) != ascii_to_lower(b[i])) return false;
  }
  return true;
}

// `text` with 'A'..'Z' replaced by 'a'..'z'.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_to_lower(c);
  return out;
}

}  // namespace velkor::core
