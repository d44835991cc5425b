/*
 * Parses comma-separated log directives into a general level and a list of target levels, then
 * judges each record by the longest directive target that names it. A bare word is tried as a
 * level before it is tried as a target. Any bad item fails the whole parse, and from_config then
 * falls back to "info".
 */
#include "core/log_filter.h"

#include <algorithm>
#include <cctype>

#include "core/ascii.h"

namespace velkor::log {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::none_of(target.begin(), target.end(), [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '=' || c == '[' || c == ']' ||
           c == '{' || c == '}' || c == '"';
  });
}

// A target directive names `record` when equal, or when `record` continues with "::".
bool names(std::string_view directive, std::string_view record) {
  if (!record.starts_with(directive)) return false;
  // The "::" check keeps "velkor_gateway" from naming "velkor_gatewayx" but lets it name
  // "velkor_gateway::session".
  return record.size() == directive.size() || record.substr(directive.size()).starts_with("::");
}

bool passes(Level level, const std::optional<Level>& threshold) {
  // An empty threshold means off: nothing passes, not even ERROR.
  return threshold && level >= *threshold;
}

}  // namespace

std::expected<std::optional<Level>, std::string> parse_level_filter(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::kTrace}, {"debug", Level::kDebug}, {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"error", Level::kError},
  };
  for (const auto& [name, level] : kLevels) {
    if (core::ascii_iequals(text, name)) return std::optional<Level>(level);
  }
  if (core::ascii_iequals(text, "off")) return std::optional<Level>();
  return std::unexpected("unknown level: " + std::string(text));
}

std::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter filter;
  std::size_t start = 0;
  // Using <= lets the item after the last comma be read. Empty text or a trailing comma gives one
  // empty item, which is skipped, and then start passes the size and the loop ends.
  while (start <= directives.size()) {
    auto end = directives.find(',', start);
    if (end == std::string_view::npos) end = directives.size();
    const auto item = trim(directives.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;

    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare "off" parses as a level, so it turns the general level off and does not name a
      // target called off.
      if (auto level = parse_level_filter(item)) {
        filter.general_ = *level;
      } else if (valid_target(item)) {
        // A bare target gets trace, the lowest level, so every record of that target passes.
        filter.targets_.push_back({std::string(item), Level::kTrace});
      } else {
        return std::unexpected("invalid directive: " + std::string(item));
      }
      continue;
    }
    // Only the first '=' splits the item, so "a=b=c" leaves "b=c" as the level, which fails to
    // parse.
    const auto target = trim(item.substr(0, eq));
    auto level = parse_level_filter(trim(item.substr(eq + 1)));
    if (!valid_target(target) || !level) {
      return std::unexpected("invalid directive: " + std::string(item));
    }
    filter.targets_.push_back({std::string(target), *level});
  }
  return filter;
}

Filter Filter::from_config(std::string_view directives) {
  if (auto filter = parse(directives)) return *std::move(filter);
  // "info" always parses, so this dereference cannot fail.
  return *parse("info");
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : targets_) {
    // A later directive for the same target replaces an earlier one.
    if (names(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return passes(level, best ? best->level : general_);
}

}  // namespace velkor::log
