// Machine and process figures from the Linux proc files: processor usage and count, physical
// memory, this process's processor time and resident set, and the system's description.
//
// The readers take the file to read, so tests point them at fixture files. Each gives none (or
// an empty text) when the file cannot be read or does not hold the figure; none of them fails
// otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"

namespace velkor::os {

// The summed "cpu " line of /proc/stat, in clock ticks since boot.
struct CpuTimes {
  std::uint64_t busy = 0;     // user, nice, system, irq, softirq, steal
  std::uint64_t total = 0;    // busy plus idle and iowait
  unsigned logical_cpus = 0;  // the number of "cpuN" lines

  bool operator==(const CpuTimes&) const = default;
};
std::optional<CpuTimes> read_cpu_times(const std::filesystem::path& proc_stat);

// MemTotal and MemAvailable of /proc/meminfo, in bytes. MemAvailable missing (kernels before
// 3.14) reads as 0.
struct MemoryFigures {
  std::uint64_t total = 0;
  std::uint64_t available = 0;

  bool operator==(const MemoryFigures&) const = default;
};
std::optional<MemoryFigures> read_memory(const std::filesystem::path& meminfo);

// utime + stime of a /proc/<pid>/stat file, in clock ticks. The command name (field 2) may hold
// blanks and parentheses; the fields are counted after its last ')'.
std::optional<std::uint64_t> read_process_cpu_ticks(const std::filesystem::path& pid_stat);

// VmRSS of a /proc/<pid>/status file, in bytes.
std::optional<std::uint64_t> read_resident_bytes(const std::filesystem::path& pid_status);

// PRETTY_NAME of an os-release file, unquoted; empty when the file or the key is missing.
std::string read_os_pretty_name(const std::filesystem::path& os_release);

struct SystemInfoSources {
  std::filesystem::path proc_stat = "/proc/stat";
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path self_stat = "/proc/self/stat";
  std::filesystem::path self_status = "/proc/self/status";
  std::filesystem::path os_release = "/etc/os-release";
  std::int64_t ticks_per_second = 0;  // 0: the system's _SC_CLK_TCK
};

// One sample of the figures.
struct SystemFigures {
  unsigned cpu_cores = 0;
  double cpu_percent = 0;  // NaN when /proc/stat cannot be read
  std::uint64_t mem_total = 0;
  std::uint64_t mem_used = 0;  // total minus available
  double proc_cpu = 0;         // percent of one processor; NaN when the process file is unreadable
  std::uint64_t proc_mem = 0;  // resident set; 0 when unreadable
  std::string os;
};

// Keeps the previous sample so that the processor figures cover the time since the previous
// call. Thread-safe: one lock is held for the whole of sample(), so concurrent callers take
// their figures one after the other.
class SystemInfo {
 public:
  // `steady` measures the time between samples (milliseconds that never jump); it must outlive
  // the object.
  explicit SystemInfo(SystemInfoSources sources = {},
                      const core::Clock& steady = core::Clock::steady());

  // The first call reports the processor usage since boot and 0 for the process. When no tick
  // passed since the previous call, the previous percentages are repeated.
  SystemFigures sample();

  // The one instance of the process, on the real proc files.
  static SystemInfo& process_wide();

 private:
  SystemInfoSources sources_;
  const core::Clock& steady_;
  std::mutex mutex_;
  std::optional<CpuTimes> last_cpu_;
  double last_cpu_percent_ = 0;
  std::optional<std::uint64_t> last_proc_ticks_;
  std::int64_t last_proc_at_ms_ = 0;
  double last_proc_percent_ = 0;
};

}  // namespace velkor::os
