/*
 * Checks links a page asks to open and hands the accepted ones to xdg-open as a detached process.
 * check_native_url tests the scheme prefix, then the length and UTF-8 validity, then each code
 * point. open_url_native runs that check before spawning.
 */
#include "console/src/shell/open_url.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "core/utf8.h"
#include "os/process_spawn.h"

namespace velkor::console {
namespace {

constexpr std::size_t kMaxUrlBytes = 2048;
constexpr std::string_view kUrlSchemes[] = {"https://", "http://", "mailto:"};
constexpr std::string_view kBadScheme = "仅支持 http(s)/mailto 链接";
constexpr std::string_view kBadUrl = "链接含非法字符";
constexpr std::string_view kLinkOpener = "xdg-open";

// The next character of well-formed UTF-8 `text` at `pos`, which is moved past it.
char32_t next_char(std::string_view text, std::size_t& pos) {
  // The lead byte gives the length: "é" is 0xC3 0xA9, so len is 2. Then c = 0xC3 & 0x1F = 0x03,
  // and (0x03 << 6) | (0xA9 & 0x3F) = 0xE9, which is U+00E9. No bounds are checked, so the text
  // must already be valid.
  const auto lead = static_cast<unsigned char>(text[pos]);
  const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t i = 1; i < len; ++i) {
    c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  pos += len;
  return c;
}

bool forbidden_in_url(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || core::is_unicode_space(c) || c == U'"' ||
         c == U'\'';
}

}  // namespace

std::expected<void, std::string> check_native_url(std::string_view url) {
  bool known_scheme = false;
  for (auto scheme : kUrlSchemes) known_scheme = known_scheme || url.starts_with(scheme);
  // The scheme is checked first, so a link with a wrong scheme gets that message even when it also
  // holds forbidden characters.
  if (!known_scheme) return std::unexpected(std::string(kBadScheme));
  if (url.size() > kMaxUrlBytes || !core::is_valid_utf8(url)) {
    return std::unexpected(std::string(kBadUrl));
  }
  // The walk may assume well-formed UTF-8 only because the validity check above has already
  // passed.
  for (std::size_t pos = 0; pos < url.size();) {
    if (forbidden_in_url(next_char(url, pos))) return std::unexpected(std::string(kBadUrl));
  }
  return {};
}

CommandResult open_url_native(const OpenUrlArgs& args) {
  if (auto checked = check_native_url(args.url); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The link is the single argument, so no shell sees or splits it.
  const std::array<std::string, 1> argv = {args.url};
  if (auto started = os::spawn_detached(kLinkOpener, argv); !started) {
    return std::unexpected(fmt::format("启动系统浏览器失败: {}", started.error()));
  }
  return nlohmann::json(nullptr);
}

}  // namespace velkor::console
