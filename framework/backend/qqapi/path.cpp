/*
 * Turns identifiers into single URL path segments. Each byte outside the unreserved set becomes
 * %XX with uppercase hex, and empty or dot-segment ids are refused.
 */
#include "qqapi/path.h"

#include <fmt/format.h>

namespace velkor::qqapi {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The cast to unsigned makes bytes of 0x80 and above index kHex by their high and low nibbles.
    // For example, the UTF-8 bytes of "群" become %E7%BE%A4.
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

ApiResult<std::string> path_segment(std::string_view id) {
  // Only these exact values are refused. "..." passes unchanged, and "%2E%2E" becomes
  // "%252E%252E", so neither can act as a dot segment.
  if (id.empty() || id == "." || id == "..") {
    return std::unexpected(
        framework_api_error(kErrBadRequest, fmt::format("路径标识非法: \"{}\"", id)));
  }
  return percent_encode(id);
}

}  // namespace velkor::qqapi
