// A log file that rolls daily: lines go to "<folder>/<prefix>.<YYYY-MM-DD>", the date being the
// UTC date of the write. The first write after UTC midnight switches to the new date's file.
// Files are appended to and never truncated or deleted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/log_writer.h"

namespace velkor::log {

// "<prefix>.<YYYY-MM-DD>" for the UTC date of `unix_ms`.
std::string daily_file_name(std::string_view prefix, std::int64_t unix_ms);
// True when `name` is "<prefix>.<YYYY-MM-DD>", the name of a daily file of some date.
bool is_daily_file_name(std::string_view prefix, std::string_view name);

class DailyFileAppender final : public LineSink {
 public:
  // Opens today's file (by `clock`), creating it when missing; a link or anything else than a
  // regular file of this user at its name is refused (core::open_own_file_for_append). The
  // folder must exist; `clock` must outlive the appender.
  static std::expected<std::unique_ptr<DailyFileAppender>, std::string> open(
      std::filesystem::path folder, std::string prefix,
      const core::Clock& clock = core::Clock::system());

  ~DailyFileAppender() override;

  // Buffers the line and its "\n"; switches files first when the UTC date has changed. When the
  // new file cannot be opened, lines are lost (false) until a later write opens it (reported
  // once on stderr per failing date).
  bool write_line(std::string_view line) override;
  void flush() override;

  const std::filesystem::path& current_path() const { return path_; }

 private:
  DailyFileAppender(std::filesystem::path folder, std::string prefix, const core::Clock& clock)
      : folder_(std::move(folder)), prefix_(std::move(prefix)), clock_(clock) {}
  std::expected<void, std::string> open_for_day(std::int64_t day, std::int64_t unix_ms);

  std::filesystem::path folder_;
  std::string prefix_;
  const core::Clock& clock_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::int64_t day_ = 0;
  std::int64_t failed_day_ = -1;
  std::string buffer_;
};

}  // namespace velkor::log
