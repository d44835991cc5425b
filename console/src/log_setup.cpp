/*
 * Sets up logging. First, the ERROR lines of the newest existing log file are pushed into the log
 * hub under replay sources. Then file logging starts with a capture sink feeding the same hub, log
 * files older than kLogMaxAge are deleted, and both counts are logged. Replay reads line by line,
 * stops at the first line that is not valid UTF-8, and keeps only lines whose second white-space
 * item is "error" in any ASCII case.
 */
#include "console/src/log_setup.h"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "core/log.h"
#include "core/log_setup.h"

namespace velkor::console {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "velkor_console_lib";

// Strict UTF-8 check. Lead bytes C0, C1 and F5 to FF are refused, continuation bytes must have the
// form 10xxxxxx, and each sequence must fit in the text. Example: E2 82 AC builds 0x20AC, which is
// at least 0x800, so it passes. E0 80 80 builds 0, an overlong form, so it is refused.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Length of the Unicode white space character at `pos` of valid UTF-8 text, or 0.
std::size_t space_at(std::string_view s, std::size_t pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  // Space and the control range 0x09 to 0x0D are one-byte white space. Every other ASCII byte is
  // not white space.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  static constexpr std::array<std::string_view, 18> kWide = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
      "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F"};
  const auto rest = s.substr(pos);
  for (auto w : kWide) {
    if (rest.starts_with(w)) return w.size();
  }
  // U+3000 is three bytes in UTF-8, so a match advances by 3.
  return rest.starts_with("\u3000") ? 3 : 0;
}

// The first `n` white-space separated items of `line`.
std::vector<std::string_view> leading_items(std::string_view line, std::size_t n) {
  std::vector<std::string_view> items;
  std::size_t pos = 0;
  // Runs of white space are skipped. Scanning stops once n items are collected, so the rest of the
  // line is never scanned. Example: "  T1 ERROR core: boom" with n = 3 gives "T1", "ERROR" and
  // "core:".
  while (pos < line.size() && items.size() < n) {
    if (const auto w = space_at(line, pos)) {
      pos += w;
      continue;
    }
    const auto start = pos;
    while (pos < line.size() && space_at(line, pos) == 0) ++pos;
    items.push_back(line.substr(start, pos - start));
  }
  return items;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<fs::path> newest_log_file(const fs::path& logs_dir) {
  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time;
  // A failed increment ends the scan, keeping the best file found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Every file whose name starts with kLogFileName competes, suffixed ones included. The latest
    // write time wins, and an unreadable entry is skipped.
    if (!it->path().filename().native().starts_with(kLogFileName)) continue;
    std::error_code entry_ec;
    if (!fs::is_regular_file(it->path(), entry_ec)) continue;
    const auto time = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec) continue;
    if (!best || time > best_time) {
      best = it->path();
      best_time = time;
    }
  }
  return best;
}

}  // namespace

std::size_t replay_previous_errors(const fs::path& logs_dir, host::LogHub& hub,
                                   const core::Clock& clock) {
  const auto file = newest_log_file(logs_dir);
  if (!file) return 0;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return 0;
  std::array<char, 8192> buffer;
  // Gives the stream an 8 KiB buffer that lives on this stack frame, installed before the first
  // read.
  in.rdbuf()->pubsetbuf(buffer.data(), buffer.size());

  std::size_t count = 0;
  std::string line;
  while (std::getline(in, line)) {
    // The final line, when it has no newline, sets eof and keeps any '\r'. Only a '\r' that stood
    // right before a '\n' is stripped.
    if (!in.eof() && line.ends_with('\r')) line.pop_back();  // only a "\r\n" ending
    // The first invalid UTF-8 line ends the whole replay. Later lines are not read.
    if (!valid_utf8(line)) break;
    const auto items = leading_items(line, 3);
    // Example: "T1 ERROR core: boom" matches, and its target is "core" once trailing colons are
    // stripped, giving source "replay:core". A line with only two items uses "framework" as the
    // target.
    if (items.size() < 2 || !iequals_ascii(items[1], "error")) continue;
    std::string_view target = "framework";
    if (items.size() == 3) {
      target = items[2];
      while (target.ends_with(':')) target.remove_suffix(1);
    }
    auto source = fmt::format("replay:{}", target);
    host::push_log_entry(hub, host::LogLine{.source = std::move(source),
                                            .level = "ERROR",
                                            .line = std::move(line),
                                            .ts = clock.now_ms()});
    // The line was moved into the entry, so it is reset to a known empty state before getline
    // reuses it.
    line = {};
    ++count;
  }
  // The closing INFO marker is pushed only when at least one line was replayed.
  if (count > 0) {
    host::push_log_entry(
        hub, host::LogLine{.source = "framework",
                           .level = "INFO",
                           .line = fmt::format("—— 以上为上次运行的 {} 条错误回放 ——", count),
                           .ts = clock.now_ms()});
  }
  return count;
}

std::size_t remove_expired_logs(const fs::path& log_file_path,
                                std::chrono::system_clock::time_point now) {
  auto folder = log_file_path.parent_path();
  // A bare file name has an empty parent path, so the current directory is searched.
  if (folder.empty()) folder = ".";
  const auto prefix = log_file_path.filename().native();
  // A file is removed only when its last write is strictly before now minus kLogMaxAge. A file
  // written exactly at the cutoff stays.
  const auto cutoff = now - kLogMaxAge;

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().native();
    // The prefix is the log file's own name, so the current file is a candidate too. It survives
    // only because its write time is recent.
    if (!name.starts_with(prefix) || !valid_utf8(name)) continue;
    std::error_code entry_ec;
    // is_regular_file follows links, so symlinks are excluded separately and never removed.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto written = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec) continue;
    if (std::chrono::file_clock::to_sys(written) >= cutoff) continue;
    // Only removals that succeed without error are counted.
    if (fs::remove(it->path(), entry_ec) && !entry_ec) ++removed;
  }
  return removed;
}

void log_setup_summary(std::size_t removed, std::size_t replayed) {
  // The cleanup message appears only when something was removed. The replay message is always
  // logged, even with a count of 0.
  if (removed >= 1) log::info(kTarget, "过期日志文件已清理", {{"removed", removed}});
  log::info(kTarget, "上次运行错误日志回放完成", {{"count", replayed}});
}

std::vector<log::WriterGuard> set_up_logging(const fs::path& logs_dir,
                                             std::shared_ptr<host::LogHub> hub) {
  // Replay runs before init_logging opens kLogFileName for this run. The newest file it reads
  // therefore holds only earlier output.
  const auto replayed = replay_previous_errors(logs_dir, *hub);
  const auto file = logs_dir / kLogFileName;
  auto guards = log::init_logging({.filter = "info", .format = "text", .file = file},
                                  {std::make_shared<host::LogCaptureSink>(hub)});
  const auto removed = remove_expired_logs(file);
  log_setup_summary(removed, replayed);
  return guards;
}

}  // namespace velkor::console
