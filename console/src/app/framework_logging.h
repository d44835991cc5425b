// Log set-up at framework start: replay of the previous run's error lines into the log hub,
// installation of logging, and removal of log files older than 14 days.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/log_writer.h"
#include "host/logs.h"

namespace velkor::console {

// The log file's name inside the logs folder; the daily files append ".<date>" to it.
inline constexpr std::string_view kLogFileName = "velkor-console.log";
inline constexpr std::chrono::seconds kLogMaxAge{14 * 24 * 3600};

// How much of the end of the previous run's log the replay reads.
inline constexpr std::size_t kReplayTailBytes = 1 << 20;

// Copies the ERROR lines of the previous run's log into `hub` (source "replay:<target>", or
// "replay:framework" for a line of two items), then, when any were copied, the closing line
// "—— 以上为上次运行的 N 条错误回放 ——". The log is the daily file ("<kLogFileName>.<YYYY-MM-DD>")
// in `logs_dir` last written to among the regular files of this user there; links are not
// followed, and other names and other users' files are passed over. Only the lines that lie
// whole within its last kReplayTailBytes are read (core::read_own_file_tail), so a log of any
// size costs the same; each line is cut to host::kMaxLogMessageBytes by the hub. A
// line counts when its second white-space separated item is "error" in any ASCII case. Reading
// ends at the first line that is not UTF-8. Lines are stamped by `clock`. Returns how many were
// replayed; a missing folder or file replays nothing.
std::size_t replay_previous_errors(const std::filesystem::path& logs_dir, host::LogHub& hub,
                                   const core::Clock& clock = core::Clock::system());

// Deletes the regular files (not links, not folders) beside `log_file_path` whose UTF-8 names
// begin with its file name and whose last write is more than kLogMaxAge before `now`. Returns
// how many were deleted; failures are skipped.
std::size_t remove_expired_logs(
    const std::filesystem::path& log_file_path,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The records that close the set-up: INFO "过期日志文件已清理" (removed) when `removed` is at
// least 1, then INFO "上次运行错误日志回放完成" (count), at the target velkor_console_lib.
void framework_logging_summary(std::size_t removed, std::size_t replayed);

// The whole set-up, in order: replay into `hub`, install logging (filter "info", text lines,
// kLogFileName in `logs_dir`, the hub's capture sink; a file that cannot be opened is told on
// stderr and then as the ERROR "日志文件无法打开，本次运行的日志不写入文件" with its path),
// remove expired files, write the summary. Returns the writer guards to keep for the life of
// the process.
std::vector<log::WriterGuard> set_up_logging(const std::filesystem::path& logs_dir,
                                             std::shared_ptr<host::LogHub> hub);

}  // namespace velkor::console
