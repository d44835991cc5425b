#include "admin/settings_panel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "admin/api_reply.h"
#include "core/ascii.h"
#include "core/fs.h"
#include "core/utf8.h"
#include "host/app_host.h"

namespace velkor::admin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kScriptClose = "</script>";

// Why read_regular_file gave nothing: the file is larger than allowed, or a text saying what
// failed (open, not a regular file, read).
struct ReadFailure {
  bool too_large = false;
  std::string text;
};

// The bytes of the regular file at `path` when it holds at most `limit` of them; a final link is
// not followed (core::read_regular_file_at_most_no_follow).
std::expected<std::string, ReadFailure> read_regular_file(const fs::path& path, std::size_t limit) {
  auto bytes = core::read_regular_file_at_most_no_follow(path, limit);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == std::errc::file_too_large) return std::unexpected(ReadFailure{true, {}});
  if (bytes.error() == std::errc::invalid_argument)
    return std::unexpected(ReadFailure{false, "不是普通文件"});
  return std::unexpected(ReadFailure{false, bytes.error().message()});
}

// True when canonical `path` is `folder` (canonical) or lies below it, component by component.
bool within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool strictly_within(const fs::path& path, const fs::path& folder) {
  return path != folder && within(path, folder);
}

// The text under construction, never longer than kMaxPanelBytes: an append that would take it
// past the cap is refused and remembers the length the text would have reached.
class BoundedText {
 public:
  explicit BoundedText(std::size_t reserve) { text_.reserve(std::min(reserve, kMaxPanelBytes)); }

  // Appends the pieces in order; false when one of them would pass the cap (it and the rest are
  // not appended).
  bool append(std::initializer_list<std::string_view> pieces) {
    for (const std::string_view piece : pieces) {
      if (piece.size() > kMaxPanelBytes - text_.size()) {
        overflow_ = text_.size() + piece.size();
        return false;
      }
      text_.append(piece);
    }
    return true;
  }

  std::string overflow_text() const {
    return fmt::format("面板内联后总量超过 8MB 上限（{} 字节）", overflow_);
  }
  std::string take() && { return std::move(text_); }

 private:
  std::string text_;
  std::size_t overflow_ = 0;
};

// The page with its local scripts and style sheets inlined, or the failure's text.
std::expected<std::string, std::string> inline_resources(std::string_view page,
                                                         const fs::path& entry_dir) {
  BoundedText out(page.size() + 1024);
  // Each file named in the page is read once per request, however often the page names it: what
  // is kept is also in the text being built, so it stays below the cap too.
  std::unordered_map<std::string, std::string> read;
  auto resource = [&](const std::string& ref) -> std::expected<const std::string*, std::string> {
    if (auto it = read.find(ref); it != read.end()) return &it->second;
    auto text = read_panel_resource(entry_dir, ref);
    if (!text) return std::unexpected(std::move(text.error()));
    return &read.emplace(ref, std::move(*text)).first->second;
  };

  // The next "<script" and "<link" at or after the cursor, each searched again only once the
  // cursor has passed it: every byte of the page is searched a bounded number of times.
  std::size_t next_script = page.find("<script");
  std::size_t next_link = page.find("<link");
  std::size_t cursor = 0;
  for (;;) {
    if (next_script < cursor) next_script = page.find("<script", cursor);
    if (next_link < cursor) next_link = page.find("<link", cursor);
    const std::size_t start = std::min(next_script, next_link);
    if (start == std::string_view::npos) {
      if (!out.append({page.substr(cursor)})) return std::unexpected(out.overflow_text());
      break;
    }
    if (!out.append({page.substr(cursor, start - cursor)}))
      return std::unexpected(out.overflow_text());
    const std::size_t close = page.find('>', start);
    if (close == std::string_view::npos) {
      if (!out.append({page.substr(start)})) return std::unexpected(out.overflow_text());
      break;
    }
    const std::string_view tag = page.substr(start, close - start);  // without the ">"
    const std::string_view whole_tag = page.substr(start, close + 1 - start);
    cursor = close + 1;

    if (!tag.starts_with("<script")) {
      const auto rel = html_attr_value(tag, "rel");
      const auto href = html_attr_value(tag, "href");
      if (rel && core::ascii_iequals(rel->value, "stylesheet") && href &&
          !is_external_ref(href->value)) {
        auto sheet = resource(href->value);
        if (!sheet) return std::unexpected(std::move(sheet.error()));
        if (!out.append({"<style>", **sheet, "</style>"}))
          return std::unexpected(out.overflow_text());
      } else if (!out.append({whole_tag})) {
        return std::unexpected(out.overflow_text());
      }
      continue;
    }

    const auto src = html_attr_value(tag, "src");
    if (!src || is_external_ref(src->value)) {
      // The body of an inline script is searched like any other text.
      if (!out.append({whole_tag})) return std::unexpected(out.overflow_text());
      continue;
    }
    const std::size_t end = page.find(kScriptClose, cursor);
    if (end == std::string_view::npos)
      return std::unexpected(std::string("含 src 的 <script> 缺少 </script> 闭合"));
    if (!core::trim_ascii_space(page.substr(cursor, end - cursor)).empty())
      return std::unexpected(std::string("含 src 的 <script> 不应同时写内联代码"));
    auto code = resource(src->value);
    if (!code) return std::unexpected(std::move(code.error()));
    const std::string escaped = escape_script_close(**code);
    if (!out.append({tag.substr(0, src->begin), tag.substr(src->end), ">", escaped, kScriptClose}))
      return std::unexpected(out.overflow_text());
    cursor = end + kScriptClose.size();
  }
  return std::move(out).take();
}

json fail(std::string detail) { return reply_fail_owned(std::move(detail)).take(); }

json inline_failure(std::string_view why) { return fail(fmt::format("面板资源内联失败: {}", why)); }

}  // namespace

std::optional<HtmlAttr> html_attr_value(std::string_view tag, std::string_view name) {
  const std::string lower = core::ascii_lower(tag);
  const std::string lower_name = core::ascii_lower(name);
  for (const char quote : {'"', '\''}) {
    const std::string opening = lower_name + '=' + quote;
    const std::size_t begin = lower.find(opening);
    if (begin == std::string::npos) continue;
    const std::size_t value_start = begin + opening.size();
    const std::size_t closing = tag.find(quote, value_start);
    if (closing == std::string_view::npos) return std::nullopt;
    return HtmlAttr{std::string(tag.substr(value_start, closing - value_start)), begin,
                    closing + 1};
  }
  return std::nullopt;
}

bool is_external_ref(std::string_view ref) {
  const std::string_view trimmed = core::trim_ascii_space(ref);
  for (std::string_view prefix : {"http://", "https://", "data:", "//", "/"}) {
    if (trimmed.starts_with(prefix)) return true;
  }
  return false;
}

std::expected<std::string, std::string> read_panel_resource(const fs::path& entry_dir,
                                                            std::string_view ref) {
  std::error_code ec;
  const fs::path real = fs::canonical(entry_dir / fs::path(ref), ec);
  if (ec) return std::unexpected(fmt::format("资源 {} 不存在或不可读: {}", ref, ec.message()));
  // The folder itself is not outside it: an empty or "." reference fails as a folder does.
  if (!within(real, entry_dir))
    return std::unexpected(fmt::format("资源 {} 越出入口目录（禁止 ../ 穿越）", ref));
  auto bytes = read_regular_file(real, kMaxPanelResourceBytes);
  if (!bytes && bytes.error().too_large)
    return std::unexpected(fmt::format("资源 {} 超过 4MB 上限", ref));
  if (!bytes) return std::unexpected(fmt::format("读取资源 {} 失败: {}", ref, bytes.error().text));
  if (!core::is_valid_utf8(*bytes))
    return std::unexpected(fmt::format("资源 {} 非 UTF-8 编码", ref));
  return std::move(*bytes);
}

std::string escape_script_close(std::string_view text) {
  constexpr std::string_view kWord = "script";
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t at = text.find("</"); at != std::string_view::npos;
       at = text.find("</", at + 2)) {
    if (!core::ascii_iequals(text.substr(at + 2, kWord.size()), kWord)) continue;
    out.append(text.substr(copied, at + 1 - copied));  // up to and including "<"
    out += '\\';
    copied = at + 1;
  }
  out.append(text.substr(copied));
  return out;
}

json load_settings_panel(const host::AppHost& host, std::string_view name) {
  const auto entry = host.settings_ui_path(name);
  const auto app_dir = host.app_source_dir(name);
  if (!entry || !app_dir) {
    return fail(
        fmt::format("应用 {} 未提供设置面板（manifest.settings_ui 未声明或文件缺失）", name));
  }

  // The page itself: inside the app's folder once links are resolved, and a regular file.
  std::error_code ec;
  const fs::path real_entry = fs::canonical(*entry, ec);
  if (ec) return fail(fmt::format("读取设置面板失败: {}", ec.message()));
  const fs::path real_app_dir = fs::canonical(*app_dir, ec);
  if (ec) return fail(fmt::format("读取设置面板失败: {}", ec.message()));
  if (!strictly_within(real_entry, real_app_dir))
    return fail("读取设置面板失败: 设置面板入口越出应用目录");
  auto page = read_regular_file(real_entry, kMaxPanelEntryBytes);
  if (!page && page.error().too_large) return fail("设置面板入口 HTML 超过 1MB 上限");
  if (!page) return fail(fmt::format("读取设置面板失败: {}", page.error().text));
  if (!core::is_valid_utf8(*page)) return fail("设置面板 HTML 非 UTF-8 编码");

  // Resources are resolved against the folder the page is named in, links resolved; that folder
  // must not lead out of the app's folder either.
  const fs::path entry_dir = fs::canonical(entry->parent_path(), ec);
  if (ec || !within(entry_dir, real_app_dir)) return inline_failure("面板入口目录解析失败");

  auto html = inline_resources(*page, entry_dir);
  if (!html) return inline_failure(html.error());
  return json{{"html", std::move(*html)}, {"name", std::string(name)}, {"ok", true}};
}

}  // namespace velkor::admin
