// GET /api/apps/ui: an app's settings page as one self-contained HTML text. The console shows
// the page in an isolated frame where relative references cannot be resolved, so every
// <script src="..."> and every <link rel="stylesheet" href="..."> that names a local file is
// replaced by that file's text, inline. Images, fonts, url() and @import inside style sheets
// are not inlined.
//
// The page is taken as text, not parsed: "<script" and "<link" are searched exactly (letter
// case counts), so a tag written in capitals, or one standing inside a comment or a script, is
// treated as the text says. The page is searched once from start to end (the next "<script" and
// "<link" are remembered), and each file it names is read once per request however often it is
// named, so the work follows the page's size and the files' sizes. Nothing is kept between
// requests and nothing is written.
//
// Which files are read. The entry page must lie inside the app's folder, and its folder (links
// resolved) too. A resource must lie inside the entry page's folder once every link in its path
// is resolved: "..", absolute paths and links that lead out are refused. Only regular files are
// read, opened without following a final link, so a file swapped for a link after the check is
// refused rather than followed. Someone who can rename folders inside the app's folder while
// the request runs can still race the check; such a writer can change the page itself anyway.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::host {
class AppHost;
}

namespace velkor::admin {

inline constexpr std::size_t kMaxPanelEntryBytes = 1024 * 1024;         // the page as stored
inline constexpr std::size_t kMaxPanelResourceBytes = 4 * 1024 * 1024;  // one inlined file
inline constexpr std::size_t kMaxPanelBytes = 8 * 1024 * 1024;          // the finished text

// {"html": <finished text>, "name": <name>, "ok": true}, or {"detail": <why>, "ok": false}:
//   "应用 <name> 未提供设置面板（manifest.settings_ui 未声明或文件缺失）"
//   "读取设置面板失败: <file error>" (also "设置面板入口越出应用目录")
//   "设置面板入口 HTML 超过 1MB 上限", "设置面板 HTML 非 UTF-8 编码"
//   "面板资源内联失败: <why>", where <why> is "面板入口目录解析失败", a script tag's fault, a
//   read_panel_resource error, or "面板内联后总量超过 8MB 上限（<n> 字节）".
// The finished text is counted while it is built, and the build stops at the first piece that
// would take it past kMaxPanelBytes: <n> is the length the text would have reached with that
// piece. So a page that names one large file a thousand times stops after a few appends, and
// memory stays below twice the cap plus one piece (the files read are kept for the request,
// and each was appended whole before the next is read). Reads the app registry through `host`
// (holding no lock afterwards) and the files.
nlohmann::json load_settings_panel(const host::AppHost& host, std::string_view name);

// One attribute of a tag's text (from "<" up to, not including, ">"): `value` as written, and
// the span [begin, end) of the whole attribute, from its name to just after its closing quote.
struct HtmlAttr {
  std::string value;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The first `name="` in the tag (name compared ignoring ASCII case), else the first `name='`;
// the value runs to the next quote of the same kind. None when neither is there or the quote is
// not closed. No white space around "=" and no unquoted values; the name may end a longer one
// (src also matches data-src), as the page has always been read.
std::optional<HtmlAttr> html_attr_value(std::string_view tag, std::string_view name);

// True when `ref`, without surrounding white space, begins with "http://", "https://", "data:",
// "//" or "/" (letter case counts). Such references are left as they are.
bool is_external_ref(std::string_view ref);

// The text of the file `ref` names relative to `entry_dir` (canonical), or why not; each text
// shows `ref` as written:
//   "资源 <ref> 不存在或不可读: <error>"     the path does not resolve
//   "资源 <ref> 越出入口目录（禁止 ../ 穿越）"  it resolves outside `entry_dir`
//   "读取资源 <ref> 失败: <error>"           not a regular file, a final link, or a read error
//   "资源 <ref> 超过 4MB 上限", "资源 <ref> 非 UTF-8 编码"
// At most kMaxPanelResourceBytes + 1 bytes are read.
std::expected<std::string, std::string> read_panel_resource(const std::filesystem::path& entry_dir,
                                                            std::string_view ref);

// `text` with a backslash put after the "<" of every "</script", whatever the letter case of
// "script" ("</SCRIPT>" becomes "<\/SCRIPT>"), so that the script's own text cannot end the
// script element it is inlined into. Script code reads "<\/" as "</" inside strings, regular
// expressions and comments alike.
std::string escape_script_close(std::string_view text);

}  // namespace velkor::admin
