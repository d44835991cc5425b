// The outbound rows the store refused after their message had reached the platform (a store
// already closed, a full disk): none goes without a word. Each is counted, and the log says so
// at most once per kRefusedRowsLogPeriod, with the rows refused since its last line.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace velkor::host_calls {

inline constexpr std::chrono::seconds kRefusedRowsLogPeriod{10};

class RefusedRows {
 public:
  struct Line {
    std::uint64_t rows;   // refused since the last line, this one included
    std::uint64_t total;  // refused since the start
  };
  // Counts one row refused at `now`; the line to log when one is due (the first refusal, then
  // the first one a period after the last line).
  std::optional<Line> count(std::chrono::steady_clock::time_point now);

 private:
  std::mutex mutex_;
  std::uint64_t total_ = 0;       // under mutex_
  std::uint64_t unreported_ = 0;  // under mutex_: counted since the last line
  std::optional<std::chrono::steady_clock::time_point> last_line_;  // under mutex_
};

}  // namespace velkor::host_calls
