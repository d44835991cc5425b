#include "pipeline/mentions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/utf8.h"

namespace velkor::pipeline {

namespace {

// The tags that mention the bot, in the order they are removed: for each self mention, its
// "id" then its "member_openid", each in the six forms.
struct SelfTags {
  std::vector<std::string> tags;
  // No id holds a space, '<' or '>'. Then a tag has '<' only in front and '>' only at the end,
  // so each occurrence is a run from a '<' to the next '>' with no '<' between, and
  // occurrences never overlap. Removing one leaves a space, and a tag holds a space only right
  // after "<qqbot-at-user" and before a closing "/>", so a new occurrence can only appear
  // around a new space in one of those two places.
  bool plain = true;
};

SelfTags self_tags(const Json& d) {
  SelfTags out;
  const auto& mentions = member(d, "mentions");
  if (!mentions.is_array()) return out;
  for (const auto& mention : mentions) {
    if (member(mention, "is_you") != true && member(mention, "bot") != true) continue;
    for (const auto key : {"id", "member_openid"}) {
      const auto& value = member(mention, key);
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) continue;
      const std::string& id = value.get_ref<const std::string&>();
      if (id.find_first_of(" <>") != std::string::npos) out.plain = false;
      out.tags.push_back("<@!" + id + ">");
      out.tags.push_back("<@" + id + ">");
      out.tags.push_back("<qqbot-at-user id=\"" + id + "\" />");
      out.tags.push_back("<qqbot-at-user id=\"" + id + "\"/>");
      out.tags.push_back("<qqbot-at-user id='" + id + "' />");
      out.tags.push_back("<qqbot-at-user id='" + id + "'/>");
    }
  }
  return out;
}

// Replaces every occurrence of `pattern` in `text`, left to right, by one space.
void replace_all(std::string& text, std::string_view pattern) {
  std::size_t pos = text.find(pattern);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (; pos != std::string::npos; pos = text.find(pattern, from)) {
    out.append(text, from, pos - from).append(" ");
    from = pos + pattern.size();
  }
  out.append(text, from);
  text = std::move(out);
}

// Removes plain tags in the given order with the result of replacing each tag in turn over the
// whole text, in time linear in the text and the tags: the text is a linked list of its bytes,
// and each distinct tag keeps the places where it may occur.
class PlainTagEraser {
 public:
  explicit PlainTagEraser(std::string_view content)
      : text_(content), next_(text_.size()), prev_(text_.size()) {
    for (std::uint32_t i = 0; i < text_.size(); ++i) {
      next_[i] = i + 1;
      prev_[i] = i == 0 ? kNone : i - 1;
    }
    if (!text_.empty()) next_.back() = kNone;
  }

  void erase_in_order(const std::vector<std::string>& tags) {
    std::vector<std::uint32_t> order;
    order.reserve(tags.size());
    for (const auto& tag : tags) {
      auto [it, added] = ids_.try_emplace(tag, static_cast<std::uint32_t>(ids_.size()));
      if (added) patterns_.push_back(&it->first);
      longest_ = std::max(longest_, tag.size());
      order.push_back(it->second);
    }
    places_.resize(patterns_.size());
    find_initial_places();
    for (const std::uint32_t id : order) erase_all(id);
  }

  std::string text() const {
    std::string out;
    out.reserve(text_.size());
    for (std::uint32_t at = text_.empty() ? kNone : 0; at != kNone; at = next_[at]) {
      out += text_[at];
    }
    return out;
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::string_view kAtUser = "<qqbot-at-user";

  // Every run from a '<' to the next '>' with no '<' between that is a tag.
  void find_initial_places() {
    std::size_t open = text_.find('<');
    while (open != std::string::npos) {
      const std::size_t stop = text_.find_first_of("<>", open + 1);
      if (stop == std::string::npos) break;
      if (text_[stop] == '>') {
        note_place(std::string_view(text_).substr(open, stop - open + 1),
                   static_cast<std::uint32_t>(open));
        open = text_.find('<', stop + 1);
      } else {
        open = stop;
      }
    }
  }

  void note_place(std::string_view run, std::uint32_t at) {
    if (auto it = ids_.find(std::string(run)); it != ids_.end()) places_[it->second].push_back(at);
  }

  // Replaces, in the text as it is now, every occurrence of tag `id` by one space. Occurrences
  // that the replacements create are kept for later tags only, as a replacement pass over the
  // whole text would.
  void erase_all(std::uint32_t id) {
    std::vector<std::uint32_t> places = std::move(places_[id]);
    places_[id].clear();
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    const std::string& tag = *patterns_[id];
    std::vector<std::uint32_t> spaces;
    for (const std::uint32_t at : places) {
      if (!occurs_at(at, tag)) continue;
      replace_by_space(at, tag.size());
      spaces.push_back(at);
    }
    for (const std::uint32_t space : spaces) find_places_around(space);
  }

  bool occurs_at(std::uint32_t at, std::string_view tag) const {
    for (const char c : tag) {
      if (at == kNone || text_[at] != c) return false;
      at = next_[at];
    }
    return true;
  }

  void replace_by_space(std::uint32_t at, std::size_t length) {
    std::uint32_t last = at;
    for (std::size_t i = 1; i < length; ++i) last = next_[last];
    text_[at] = ' ';
    next_[at] = next_[last];
    if (next_[last] != kNone) prev_[next_[last]] = at;
  }

  // A new occurrence holds the new space: right after "<qqbot-at-user", or before the "/>"
  // that closes it.
  void find_places_around(std::uint32_t space) {
    std::uint32_t open = space;
    bool after_at_user = true;
    for (std::size_t i = kAtUser.size(); i-- > 0;) {
      open = prev_[open];
      if (open == kNone || text_[open] != kAtUser[i]) {
        after_at_user = false;
        break;
      }
    }
    if (after_at_user) {
      const std::uint32_t close = walk_to(space, '>', '<', /*forward=*/true);
      if (close != kNone) note_run(open, close);
    }

    const std::uint32_t slash = next_[space];
    const std::uint32_t quote = prev_[space];
    if (slash != kNone && text_[slash] == '/' && next_[slash] != kNone &&
        text_[next_[slash]] == '>' && quote != kNone &&
        (text_[quote] == '"' || text_[quote] == '\'')) {
      const std::uint32_t start = walk_to(space, '<', '>', /*forward=*/false);
      if (start != kNone) note_run(start, next_[slash]);
    }
  }

  // The first `wanted` byte from `from` in the given direction within the longest tag, or
  // none when `stop` or the end comes first.
  std::uint32_t walk_to(std::uint32_t from, char wanted, char stop, bool forward) const {
    std::uint32_t at = from;
    for (std::size_t steps = 1; steps < longest_; ++steps) {
      at = forward ? next_[at] : prev_[at];
      if (at == kNone || text_[at] == stop) return kNone;
      if (text_[at] == wanted) return at;
    }
    return kNone;
  }

  void note_run(std::uint32_t first, std::uint32_t last) {
    std::string run;
    for (std::uint32_t at = first;; at = next_[at]) {
      run += text_[at];
      if (at == last) break;
    }
    note_place(run, first);
  }

  std::string text_;
  std::vector<std::uint32_t> next_;
  std::vector<std::uint32_t> prev_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<const std::string*> patterns_;
  std::vector<std::vector<std::uint32_t>> places_;
  std::size_t longest_ = 0;
};

std::string without_self_tags(std::string_view content, const Json& d) {
  const SelfTags self = self_tags(d);
  if (self.tags.empty()) return std::string(content);
  if (self.plain && content.size() < std::numeric_limits<std::uint32_t>::max()) {
    PlainTagEraser eraser(content);
    eraser.erase_in_order(self.tags);
    return eraser.text();
  }
  // Odd ids (the platform issues none): one pass per tag, in order, while the passes together
  // read at most eight times the content plus 16 MiB; the tags past that stay in the text.
  // Without the bound, a frame of many such mentions over a long content would hold the
  // events thread for hours.
  std::string text(content);
  const std::size_t budget = 8 * content.size() + (std::size_t{16} << 20);
  std::size_t read = 0;
  for (const auto& tag : self.tags) {
    if (text.size() > budget - read) break;
    read += text.size();
    replace_all(text, tag);
  }
  return text;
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
  const std::string text = without_self_tags(content, d);
  std::string_view s = core::trim_unicode_space_start(text);
  while (s.size() != 1 && (s.starts_with("<@") || starts_with_at_user_tag(s))) {
    const auto close = s.find('>');
    if (close == std::string_view::npos) break;
    s = core::trim_unicode_space_start(s.substr(close + 1));
  }
  return std::string(core::trim_unicode_space(s));
}

}  // namespace velkor::pipeline
