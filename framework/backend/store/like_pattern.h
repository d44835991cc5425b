// LIKE patterns that match a literal prefix.
#pragma once

#include <string>
#include <string_view>

namespace velkor::store {

// The pattern for "begins with `prefix`" under LIKE ... ESCAPE '\': the prefix with every
// "\" doubled, then every "%" and "_" preceded by "\", followed by one "%". (SQLite's LIKE
// still compares ASCII letters without regard to case.)
std::string like_prefix_pattern(std::string_view prefix);

}  // namespace velkor::store
