/*
 * Parses and prints semantic versions, finds embedded assets by key and adds the panel frame
 * source to a page policy. parse_semantic_version works from the outside in: it splits off the
 * build part at the first '+', then the pre-release part at the first '-' of what is left, then
 * reads exactly three dot-separated numbers. text() writes the parts back in the same order, so a
 * parsed version prints as the text it came from.
 */
#include "console/src/shell/shell_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/decimal.h"

namespace velkor::console {
namespace {

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-].
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    // With no dot left, the count npos takes the rest of the text as the last part.
    const auto part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), identifier_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::uint64_t> version_number(std::string_view text) {
  // "+1" and "01" are refused here, while a lone "0" passes; anything else the decimal parser
  // rejects is refused through its nullopt.
  if (text.empty() || text.front() == '+' || (text.size() > 1 && text.front() == '0')) {
    return std::nullopt;
  }
  return core::parse_unsigned_decimal(text);
}

}  // namespace

std::string SemanticVersion::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  const auto refused = [&] {
    return std::unexpected(fmt::format("版本号不是语义化版本: {}", text));
  };
  SemanticVersion version;
  std::string_view core = text;
  // The '+' is split off before the '-' is looked for, so a dash inside the build part, as in
  // "1.0.0+exp-1", stays in the build part.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(version.build)) return refused();
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(core.substr(dash + 1));
    if (!valid_identifiers(version.pre_release)) return refused();
    core = core.substr(0, dash);
  }
  std::array<std::uint64_t*, 3> numbers = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto dot = core.find('.');
    const bool last = i + 1 == numbers.size();
    if (last != (dot == std::string_view::npos)) return refused();
    const auto number = version_number(core.substr(0, dot));
    if (!number) return refused();
    *numbers[i] = *number;
    if (!last) core = core.substr(dot + 1);
  }
  return version;
}

const EmbeddedAsset* ShellContext::find_asset(std::string_view key) const {
  const auto it = std::find_if(assets.begin(), assets.end(),
                               [&](const EmbeddedAsset& a) { return a.key == key; });
  // A linear scan, so with duplicate keys the first asset listed wins.
  return it == assets.end() ? nullptr : &*it;
}

std::string console_policy_for_origin(std::string_view policy, std::string_view origin) {
  std::string out(policy);
  out += "; frame-src ";
  out += origin;
  out += kPanelDocumentPath;
  return out;
}

}  // namespace velkor::console
