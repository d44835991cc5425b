/*
 * Escapes backslash, percent and underscore with a backslash, then appends one percent, giving a
 * LIKE pattern for a literal prefix.
 */
#include "store/like_pattern.h"

namespace velkor::store {

std::string like_prefix_pattern(std::string_view prefix) {
  std::string pattern;
  pattern.reserve(prefix.size() + 8);
  for (const char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

}  // namespace velkor::store
