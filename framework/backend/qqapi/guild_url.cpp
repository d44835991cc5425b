/*
 * Builds the query strings and filled path patterns that the guild and group operations send,
 * encoding values and ids through the shared path helpers.
 */
#include "qqapi/guild_url.h"

#include "qqapi/path.h"

namespace velkor::qqapi {

std::string query_component(std::string_view value) { return percent_encode(value); }

std::string build_query_string(std::span<const std::pair<std::string_view, std::string>> pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (value.empty()) continue;
    out += out.empty() ? '?' : '&';
    out += key;
    out += '=';
    out += query_component(value);
  }
  return out;
}

ApiResult<std::string> fill_path(std::string_view pattern, std::span<const std::string_view> ids) {
  std::string out;
  std::size_t next_id = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // For example, "/channels/{}/pins/{}" with c1 and m1 gives "/channels/c1/pins/m1". The ++i
    // below skips the closing brace, and at the last character compare sees a single byte, so it
    // does not match.
    if (pattern.compare(i, 2, "{}") == 0 && next_id < ids.size()) {
      auto segment = path_segment(ids[next_id++]);
      // The first refused id ends the fill, and path_segment's error is returned unchanged.
      if (!segment) return std::unexpected(std::move(segment.error()));
      out += *segment;
      ++i;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

}  // namespace velkor::qqapi
