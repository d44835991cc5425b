/*
 * Prepares logging at framework start. It picks this user's most recently written daily log file
 * and replays the error lines that lie whole within its tail into the log hub. It then installs
 * the logger with the hub's capture sink, deletes prefixed log files older than kLogMaxAge, and
 * logs a summary. set_up_logging runs these steps in that order, so a file the new logger opens in
 * the same folder is not yet there to be picked as the newest.
 */
#include "console/src/app/framework_logging.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "core/ascii.h"
#include "core/clock.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/log_file.h"
#include "core/log_setup.h"
#include "core/utf8.h"

namespace velkor::console {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "velkor_console_lib";

// Scans the folder once and keeps the entry with the latest modification time, compared as
// (seconds, nanoseconds). lstat is used, so a link is seen as a link and fails S_ISREG. A folder
// that cannot be opened gives nullopt; an iteration error ends the scan with the best entry found
// so far.
std::optional<fs::path> newest_log_file(const fs::path& logs_dir) {
  std::error_code ec;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  // Read only once `best` is set, so its zero start value is never compared.
  struct timespec best_time {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!log::is_daily_file_name(kLogFileName, it->path().filename().native())) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    const auto& time = info.st_mtim;
    // Strictly greater, so on equal times the entry the iterator met first stays chosen.
    if (!best ||
        std::tie(time.tv_sec, time.tv_nsec) > std::tie(best_time.tv_sec, best_time.tv_nsec)) {
      best = it->path();
      best_time = time;
    }
  }
  return best;
}

}  // namespace

// Reads the chosen file's tail, drops a cut first line, then walks the lines in order, pushing one
// hub entry per error line and, if any were pushed, one closing INFO line.
std::size_t replay_previous_errors(const fs::path& logs_dir, host::LogHub& hub,
                                   const core::Clock& clock) {
  const auto file = newest_log_file(logs_dir);
  if (!file) return 0;
  // One byte more than the lines read may take: when it is a line's end, the next line is the
  // first one read.
  const auto tail = core::read_own_file_tail(*file, kReplayTailBytes + 1);
  // A file that cannot be read replays nothing, the same as a missing one.
  if (!tail) return 0;
  std::string_view rest = tail->bytes;
  // With offset 0 the tail is the whole file, so its first line is complete and kept.
  if (tail->offset > 0) {
    // Everything up to the first line's end is left out: a line cut by the start of the tail.
    const auto first_end = rest.find('\n');
    // A tail with no newline at all is one cut line, so nothing is replayed.
    rest.remove_prefix(first_end == std::string_view::npos ? rest.size() : first_end + 1);
  }

  std::size_t count = 0;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // The '\r' is stripped only from lines that ended in '\n'; for example, "x ERROR crlf:\r\n"
    // yields "x ERROR crlf:", while an unterminated last line keeps its bytes as they are.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // A break, not a continue: no line after the first invalid one is looked at, error or not.
    if (!core::is_valid_utf8(line)) break;
    // At most three items are taken: the level is the second and the target the third.
    const auto items = core::split_unicode_space(line, 3);
    if (items.size() < 2 || !core::ascii_iequals(items[1], "error")) continue;
    // A line of two items, such as "<time> error", has no target and is shown under "framework".
    std::string_view target = "framework";
    if (items.size() == 3) {
      target = items[2];
      while (target.ends_with(':')) target.remove_suffix(1);
    }
    auto source = fmt::format("replay:{}", target);
    // The whole line, timestamp included, is pushed, and every entry gets the clock's time at
    // replay, not the time it was first logged.
    host::push_log_entry(hub, host::LogLine{.source = std::move(source),
                                            .level = "ERROR",
                                            .line = std::string(line),
                                            .ts = clock.now_ms()});
    ++count;
  }
  if (count > 0) {
    host::push_log_entry(
        hub, host::LogLine{.source = "framework",
                           .level = "INFO",
                           .line = fmt::format("—— 以上为上次运行的 {} 条错误回放 ——", count),
                           .ts = clock.now_ms()});
  }
  return count;
}

// Matches by prefix on the log file's own name, so every daily file counts, along with any other
// name that starts with it.
std::size_t remove_expired_logs(const fs::path& log_file_path,
                                std::chrono::system_clock::time_point now) {
  auto folder = log_file_path.parent_path();
  // A bare file name has an empty parent; "." then scans the current folder.
  if (folder.empty()) folder = ".";
  const auto prefix = log_file_path.filename().native();
  const auto cutoff = now - kLogMaxAge;

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().native();
    if (!name.starts_with(prefix) || !core::is_valid_utf8(name)) continue;
    std::error_code entry_ec;
    // is_regular_file follows links, so is_symlink is checked as well: a link to an old regular
    // file is left alone.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto written = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec) continue;
    // A file written exactly at the cutoff is kept; one written a second earlier is deleted.
    if (std::chrono::file_clock::to_sys(written) >= cutoff) continue;
    // Only removals that succeeded are counted.
    if (fs::remove(it->path(), entry_ec) && !entry_ec) ++removed;
  }
  return removed;
}

void framework_logging_summary(std::size_t removed, std::size_t replayed) {
  if (removed >= 1) log::info(kTarget, "过期日志文件已清理", {{"removed", removed}});
  log::info(kTarget, "上次运行错误日志回放完成", {{"count", replayed}});
}

std::vector<log::WriterGuard> set_up_logging(const fs::path& logs_dir,
                                             std::shared_ptr<host::LogHub> hub) {
  // Runs before init_logging, so that the daily file the new logger may open is not yet there to
  // be picked as the previous run's log.
  const auto replayed = replay_previous_errors(logs_dir, *hub);
  const auto file = logs_dir / kLogFileName;
  auto guards = log::init_logging({.filter = "info", .format = "text", .file = file},
                                  {std::make_shared<host::LogCaptureSink>(hub)});
  // No guards means no file writer was opened. This error goes through the logger just installed,
  // so it reaches the hub's capture sink as well. The path names today's daily file, built from
  // the current time.
  if (guards.empty()) {
    log::error(
        kTarget, "日志文件无法打开，本次运行的日志不写入文件",
        {{"path", (logs_dir / log::daily_file_name(kLogFileName, core::now_ms())).string()}});
  }
  // Runs after installation, with the base file path as the prefix; today's file has just been
  // written, so it is kept.
  const auto removed = remove_expired_logs(file);
  framework_logging_summary(removed, replayed);
  return guards;
}

}  // namespace velkor::console
