#include "pipeline/mentions.h"

#include <array>

#include "core/utf8.h"

namespace velkor::pipeline {

namespace {

void replace_all(std::string& text, std::string_view pattern, std::string_view with) {
  std::size_t pos = text.find(pattern);
  if (pattern.empty() || pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (; pos != std::string::npos; pos = text.find(pattern, from)) {
    out.append(text, from, pos - from).append(with);
    from = pos + pattern.size();
  }
  out.append(text, from);
  text = std::move(out);
}

bool counts_as_self(const Json& mention) {
  return member(mention, "is_you") == true || member(mention, "bot") == true;
}

void remove_self_tags(std::string& text, const std::string& id) {
  const std::array<std::string, 6> patterns = {
      "<@!" + id + ">",
      "<@" + id + ">",
      "<qqbot-at-user id=\"" + id + "\" />",
      "<qqbot-at-user id=\"" + id + "\"/>",
      "<qqbot-at-user id='" + id + "' />",
      "<qqbot-at-user id='" + id + "'/>",
  };
  for (const auto& pattern : patterns) replace_all(text, pattern, " ");
}

bool starts_with_at_user_tag(std::string_view s) {
  constexpr std::string_view kTag = "<qqbot-at-user";
  if (s.size() < kTag.size()) return false;
  for (std::size_t i = 0; i < kTag.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTag[i]) return false;
  }
  return true;
}

}  // namespace

std::string strip_self_mentions(std::string_view content, const Json& d) {
  std::string text(content);
  if (const auto& mentions = member(d, "mentions"); mentions.is_array()) {
    for (const auto& mention : mentions) {
      if (!counts_as_self(mention)) continue;
      for (const auto key : {"id", "member_openid"}) {
        const auto& id = member(mention, key);
        if (id.is_string() && !id.get_ref<const std::string&>().empty()) {
          remove_self_tags(text, id.get<std::string>());
        }
      }
    }
  }

  std::string_view s = core::trim_unicode_space_start(text);
  while (s.size() != 1 && (s.starts_with("<@") || starts_with_at_user_tag(s))) {
    const auto close = s.find('>');
    if (close == std::string_view::npos) break;
    s = core::trim_unicode_space_start(s.substr(close + 1));
  }
  return std::string(core::trim_unicode_space(s));
}

}  // namespace velkor::pipeline
