/*
 * Parses Linux proc files and os-release into figures, and turns successive samples into usage
 * percentages. Each free reader opens one file through read_small_file, splits it into lines and
 * blank-separated words, and picks out its fields. SystemInfo::sample calls all the readers under
 * one lock. It keeps the previous processor counters and the time they were taken, so each
 * percentage covers the interval since the previous call. A missing or malformed figure makes a
 * reader give none, and sample turns that into NaN, 0 or an empty text.
 */
#include "os/system_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <string_view>
#include <thread>
#include <vector>

namespace velkor::os {
namespace {

// Proc files report no size; they are read to their end, but never beyond this.
constexpr std::size_t kMaxProcFileBytes = 1 << 20;

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; O_CLOEXEC keeps the
  // descriptor out of programs exec'd meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // The cap is checked after each append, so the text may pass it by less than one buffer.
    if (text.size() > kMaxProcFileBytes) break;
  }
  ::close(fd);
  return text;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final newline ends the last line without adding an empty one; blank lines in between give
  // empty views.
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::optional<std::uint64_t> to_u64(std::string_view word) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The whole word must be digits: a sign, a trailing character or a value past 64 bits gives
  // none.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// "Key:   1234 kB" -> 1234 x 1024.
std::optional<std::uint64_t> kib_value(std::string_view line, std::string_view key) {
  // The key must be followed at once by ':', so a longer key that merely starts with it does not
  // match.
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') {
    return std::nullopt;
  }
  const auto words = split_blanks(line.substr(key.size() + 1));
  if (words.empty()) return std::nullopt;
  const auto value = to_u64(words[0]);
  if (!value) return std::nullopt;
  // For example, "VmRSS:\t 5120 kB" gives 5120 x 1024 = 5242880; the unit word is not checked.
  return *value * 1024;
}

}  // namespace

std::optional<CpuTimes> read_cpu_times(const std::filesystem::path& proc_stat) {
  const auto text = read_small_file(proc_stat);
  if (!text) return std::nullopt;
  std::optional<CpuTimes> times;
  unsigned cpus = 0;
  for (const auto line : split_lines(*text)) {
    const auto words = split_blanks(line);
    if (words.empty()) continue;
    if (words[0] == "cpu") {
      // user nice system idle iowait irq softirq steal (guest time is already in user).
      std::uint64_t fields[8] = {};
      // Fields past those present stay 0, but every present one among the first eight must be a
      // number.
      for (std::size_t i = 0; i < 8 && i + 1 < words.size(); ++i) {
        const auto value = to_u64(words[i + 1]);
        if (!value) return std::nullopt;
        fields[i] = *value;
      }
      // At least user, nice, system and idle are needed.
      if (words.size() < 5) return std::nullopt;
      CpuTimes t;
      // For the line "cpu 700 0 0 300 0 ...", busy is 700 and total is 1000.
      t.busy = fields[0] + fields[1] + fields[2] + fields[5] + fields[6] + fields[7];
      t.total = t.busy + fields[3] + fields[4];
      times = t;
    } else if (words[0].starts_with("cpu") && words[0].size() > 3 && to_u64(words[0].substr(3))) {
      ++cpus;
    }
  }
  if (times) times->logical_cpus = cpus;
  return times;
}

std::optional<MemoryFigures> read_memory(const std::filesystem::path& meminfo) {
  const auto text = read_small_file(meminfo);
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> total;
  std::uint64_t available = 0;
  for (const auto line : split_lines(*text)) {
    // A later line with the same key replaces an earlier one.
    if (auto v = kib_value(line, "MemTotal")) total = v;
    if (auto v = kib_value(line, "MemAvailable")) available = *v;
  }
  if (!total) return std::nullopt;
  return MemoryFigures{*total, available};
}

std::optional<std::uint64_t> read_process_cpu_ticks(const std::filesystem::path& pid_stat) {
  const auto text = read_small_file(pid_stat);
  if (!text) return std::nullopt;
  // The last ')' ends the command name even when the name itself holds parentheses.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: field 3 (state) is the first word; utime and stime are fields 14 and 15.
  const auto words = split_blanks(std::string_view(*text).substr(close + 1));
  // Field 15 is words[12], so 13 words is the least; in "... (a (b) c) S 1 ...", the words start
  // at "S".
  if (words.size() < 13) return std::nullopt;
  const auto utime = to_u64(words[11]);
  const auto stime = to_u64(words[12]);
  if (!utime || !stime) return std::nullopt;
  return *utime + *stime;
}

std::optional<std::uint64_t> read_resident_bytes(const std::filesystem::path& pid_status) {
  const auto text = read_small_file(pid_status);
  if (!text) return std::nullopt;
  for (const auto line : split_lines(*text)) {
    if (auto v = kib_value(line, "VmRSS")) return v;
  }
  return std::nullopt;
}

std::string read_os_pretty_name(const std::filesystem::path& os_release) {
  const auto text = read_small_file(os_release);
  if (!text) return {};
  constexpr std::string_view kKey = "PRETTY_NAME=";
  for (auto line : split_lines(*text)) {
    // The first PRETTY_NAME line decides, even when its value is empty.
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    // Trailing blanks and a carriage return go before the quotes are looked for, so CRLF files
    // unquote too.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    // Single quotes are taken literally, as in the shell, so $ stays as written.
    if (line.size() >= 2 && line.front() == '\'' && line.back() == '\'') {
      return std::string(line.substr(1, line.size() - 2));
    }
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"') {
      // Shell double quotes: a backslash keeps the next of $ " \ ` as it is.
      std::string out;
      const auto inner = line.substr(1, line.size() - 2);
      for (std::size_t i = 0; i < inner.size(); ++i) {
        // A backslash before any other character is kept together with that character.
        if (inner[i] == '\\' && i + 1 < inner.size() &&
            std::string_view("$\"\\`").find(inner[i + 1]) != std::string_view::npos) {
          ++i;
        }
        out += inner[i];
      }
      return out;
    }
    return std::string(line);
  }
  return {};
}

SystemInfo::SystemInfo(SystemInfoSources sources, const core::Clock& steady)
    : sources_(std::move(sources)), steady_(steady) {
  // A value of 0 or less asks for the system's tick rate; 100 is used if even that is unavailable.
  if (sources_.ticks_per_second <= 0) {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    sources_.ticks_per_second = ticks > 0 ? ticks : 100;
  }
}

SystemFigures SystemInfo::sample() {
  std::lock_guard lock(mutex_);
  SystemFigures figures;

  const auto cpu = read_cpu_times(sources_.proc_stat);
  if (!cpu) {
    figures.cpu_percent = std::nan("");
  } else {
    // With no previous sample, the baseline is all zeros, so the first call covers the time since
    // boot: 100 busy of 400 total gives 25%.
    const CpuTimes since = last_cpu_.value_or(CpuTimes{});
    // When no tick passed or busy went back, the previous percentage is repeated instead of
    // dividing by zero.
    if (cpu->total > since.total && cpu->busy >= since.busy) {
      last_cpu_percent_ = 100.0 * static_cast<double>(cpu->busy - since.busy) /
                          static_cast<double>(cpu->total - since.total);
    }
    figures.cpu_percent = last_cpu_percent_;
    // The baseline moves even when the percentage was kept, so counters that went back start a
    // fresh interval.
    last_cpu_ = cpu;
  }
  figures.cpu_cores =
      cpu && cpu->logical_cpus > 0 ? cpu->logical_cpus : std::thread::hardware_concurrency();

  if (const auto memory = read_memory(sources_.meminfo)) {
    figures.mem_total = memory->total;
    // The value is clamped to 0 when available exceeds total; both figures stay 0 when meminfo is
    // unreadable.
    figures.mem_used = memory->total > memory->available ? memory->total - memory->available : 0;
  }

  const std::int64_t now = steady_.now_ms();
  const auto ticks = read_process_cpu_ticks(sources_.self_stat);
  if (!ticks) {
    figures.proc_cpu = std::nan("");
  } else {
    if (last_proc_ticks_ && now > last_proc_at_ms_ && *ticks >= *last_proc_ticks_) {
      // 150 ticks at 100 per second are 1500 ms of processor time; over 2000 ms of clock that
      // gives 75%, and several busy threads can push it past 100.
      const double cpu_ms = static_cast<double>(*ticks - *last_proc_ticks_) * 1000.0 /
                            static_cast<double>(sources_.ticks_per_second);
      last_proc_percent_ = 100.0 * cpu_ms / static_cast<double>(now - last_proc_at_ms_);
    }
    // The baseline stays put while the clock has not moved, so ticks read within the same
    // millisecond count toward the next interval.
    if (!last_proc_ticks_ || now > last_proc_at_ms_) {
      last_proc_ticks_ = ticks;
      last_proc_at_ms_ = now;
    }
    figures.proc_cpu = last_proc_percent_;
  }
  figures.proc_mem = read_resident_bytes(sources_.self_status).value_or(0);
  figures.os = read_os_pretty_name(sources_.os_release);
  return figures;
}

SystemInfo& SystemInfo::process_wide() {
  // Built on the first call with the default sources and steady clock; the language makes that
  // first construction happen once even across threads.
  static SystemInfo info;
  return info;
}

}  // namespace velkor::os
