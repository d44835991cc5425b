/*
 * Writes log lines to a file named by prefix and UTC date, collecting them in memory and passing
 * them to the descriptor at 64 KiB or on flush. open opens the current day's file. Each write_line
 * recomputes the UTC day from the clock and, on a change or after a failed open, flushes and opens
 * that day's file. Write errors drop buffered lines instead of reaching the caller.
 */
#include "core/log_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/fs.h"

namespace velkor::log {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;
constexpr std::size_t kFlushAt = 64 * 1024;

std::int64_t utc_day(std::int64_t unix_ms) {
  // Floor division, so times before the epoch fall on the previous day: -1 ms gives (-1 -
  // 86,400,000 + 1) / 86,400,000 = -1, where plain division would give 0.
  return unix_ms >= 0 ? unix_ms / kMsPerDay : (unix_ms - kMsPerDay + 1) / kMsPerDay;
}

}  // namespace

std::string daily_file_name(std::string_view prefix, std::int64_t unix_ms) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days{days{utc_day(unix_ms)}}};
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

bool is_daily_file_name(std::string_view prefix, std::string_view name) {
  constexpr std::string_view kDate = "0000-00-00";
  if (name.size() != prefix.size() + 1 + kDate.size() || !name.starts_with(prefix) ||
      name[prefix.size()] != '.') {
    return false;
  }
  const std::string_view date = name.substr(prefix.size() + 1);
  for (std::size_t i = 0; i < kDate.size(); ++i) {
    // Each digit position needs an ASCII digit and each '-' a '-', so only the shape is checked:
    // "9999-99-99" passes.
    if (kDate[i] == '-' ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return true;
}

std::expected<std::unique_ptr<DailyFileAppender>, std::string> DailyFileAppender::open(
    std::filesystem::path folder, std::string prefix, const core::Clock& clock) {
  std::unique_ptr<DailyFileAppender> appender(
      new DailyFileAppender(std::move(folder), std::move(prefix), clock));
  const auto now = clock.now_ms();
  if (auto opened = appender->open_for_day(utc_day(now), now); !opened) {
    return std::unexpected(opened.error());
  }
  return appender;
}

DailyFileAppender::~DailyFileAppender() {
  flush();
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> DailyFileAppender::open_for_day(std::int64_t day,
                                                                 std::int64_t unix_ms) {
  auto path = folder_ / daily_file_name(prefix_, unix_ms);
  const auto opened = core::open_own_file_for_append(path);
  if (!opened) return std::unexpected(fmt::format("{}: {}", path.string(), opened.error()));
  const int fd = *opened;
  // The old descriptor is closed only once the new one is open, so a failed open returns with fd_,
  // day_ and path_ unchanged.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  day_ = day;
  path_ = std::move(path);
  return {};
}

bool DailyFileAppender::write_line(std::string_view line) {
  const auto now = clock_.now_ms();
  const auto day = utc_day(now);
  if (fd_ < 0 || day != day_) {
    // Lines buffered under the old day go to the old day's file before the switch.
    flush();
    if (auto opened = open_for_day(day, now); !opened) {
      if (fd_ >= 0) ::close(fd_);
      // With fd_ at -1, the next write_line tries the open again, even on the same day.
      fd_ = -1;
      if (failed_day_ != day) {
        failed_day_ = day;
        std::fprintf(stderr, "日志文件无法打开: %s\n", opened.error().c_str());
      }
      return false;
    }
  }
  buffer_.append(line);
  buffer_ += '\n';
  if (buffer_.size() >= kFlushAt) flush();
  return true;
}

void DailyFileAppender::flush() {
  std::string_view rest = buffer_;
  while (fd_ >= 0 && !rest.empty()) {
    const auto n = ::write(fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // a full disk loses lines; logging never fails its caller
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Cleared even after a failed write, so unwritten bytes are dropped and not retried.
  buffer_.clear();
}

}  // namespace velkor::log
