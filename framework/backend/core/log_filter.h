// Which log records pass: a general level plus per-target levels.
//
// Directive text is comma-separated; each directive is one of
//   <level>            the general level, for targets no other directive names
//   <target>=<level>   the level for that target and its sub-targets
//   <target>           every level for that target and its sub-targets
// Levels are trace, debug, info, warn, error and off, in any ASCII case. A directive target
// names a record target equal to it or beginning with it followed by "::"; among the
// directives that name a record's target the longest target wins. Without a general level
// directive, records of unnamed targets pass at ERROR.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace velkor::log {

class Filter {
 public:
  // A filter without directives: only ERROR passes.
  Filter() = default;

  // Parses directive text. The empty text gives a filter without directives. Fails with the
  // offending directive when one does not parse.
  static std::expected<Filter, std::string> parse(std::string_view directives);

  // What logging set-up uses: parse(directives), or the filter "info" when that fails.
  static Filter from_config(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    std::optional<Level> level;  // none: off
  };

  // none: off. Starts at ERROR.
  std::optional<Level> general_ = Level::kError;
  std::vector<Directive> targets_;
};

// "trace" ... "error" in any ASCII case -> the level; "off" -> none inside the optional;
// anything else -> an error.
std::expected<std::optional<Level>, std::string> parse_level_filter(std::string_view text);

}  // namespace velkor::log
