#include "qqapi/guild_url.h"

#include "qqapi/path.h"

namespace velkor::qqapi {

std::string query_component(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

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
    if (pattern.compare(i, 2, "{}") == 0 && next_id < ids.size()) {
      auto segment = path_segment(ids[next_id++]);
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
