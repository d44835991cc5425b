/*
 * Tests the readers against fixture files written into a temporary directory, and tests SystemInfo
 * against such files plus a manual clock. The checks cover each figure, the interval percentages
 * over successive samples, and the fallbacks once every file is removed. A last test samples the
 * real proc files.
 */
#include "os/system_info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "testing/scoped.h"

namespace velkor::os {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the text is flushed and the file closed before the next statement.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string proc_stat(std::uint64_t user, std::uint64_t idle) {
  // Only user and idle vary, so busy is user and total is user plus idle. The three cpuN lines
  // give three processors, and the intr and ctxt lines must be skipped.
  return "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) +
         " 0 0 0 0 0 0\n"
         "cpu0 1 0 0 1 0 0 0 0 0 0\n"
         "cpu1 1 0 0 1 0 0 0 0 0 0\n"
         "cpu2 1 0 0 1 0 0 0 0 0 0\n"
         "intr 12345 0 0\n"
         "ctxt 99\n";
}

// A stat line whose command name holds blanks and a parenthesis; utime 300, stime 200.
std::string self_stat(std::uint64_t utime, std::uint64_t stime) {
  // After the last ')', utime and stime fall at words 11 and 12.
  return "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " +
         std::to_string(stime) + " 0 0 20 0 7 0 12345 1000000 300 18446744073709551615\n";
}

TEST(SystemInfoReaders, ReadTheFiguresOfFixtureFiles) {
  test::TempDir dir;
  write(dir.path() / "stat", proc_stat(700, 300));
  write(dir.path() / "meminfo",
        "MemTotal:       16384000 kB\nMemFree:         1000000 kB\n"
        "MemAvailable:    4096000 kB\nBuffers:  1 kB\n");
  write(dir.path() / "self_stat", self_stat(300, 200));
  write(dir.path() / "self_status", "Name:\tvelkor\nVmPeak:\t  9000 kB\nVmRSS:\t    5120 kB\n");
  write(dir.path() / "os-release",
        "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm) \\\"x\\\"\"\n");

  // 700 busy, 700 + 300 total, and three processors.
  EXPECT_EQ(read_cpu_times(dir.path() / "stat"), (CpuTimes{700, 1000, 3}));
  EXPECT_EQ(read_memory(dir.path() / "meminfo"),
            (MemoryFigures{16384000ull * 1024, 4096000ull * 1024}));
  EXPECT_EQ(read_process_cpu_ticks(dir.path() / "self_stat"), 500u);
  EXPECT_EQ(read_resident_bytes(dir.path() / "self_status"), 5120u * 1024);
  // The escaped quotes lose their backslashes, and the blank inside the quotes is kept.
  EXPECT_EQ(read_os_pretty_name(dir.path() / "os-release"), "Debian GNU/Linux 12 (bookworm) \"x\"");
}

TEST(SystemInfoReaders, MissingFilesAndMissingFiguresGiveNothing) {
  test::TempDir dir;
  const auto missing = dir.path() / "missing";
  EXPECT_FALSE(read_cpu_times(missing));
  EXPECT_FALSE(read_memory(missing));
  EXPECT_FALSE(read_process_cpu_ticks(missing));
  EXPECT_FALSE(read_resident_bytes(missing));
  EXPECT_EQ(read_os_pretty_name(missing), "");

  write(dir.path() / "empty", "");
  // An empty file holds no figure, so each reader gives none.
  EXPECT_FALSE(read_cpu_times(dir.path() / "empty"));
  EXPECT_FALSE(read_memory(dir.path() / "empty"));
  EXPECT_FALSE(read_process_cpu_ticks(dir.path() / "empty"));
  EXPECT_FALSE(read_resident_bytes(dir.path() / "empty"));
  write(dir.path() / "plain", "ID=debian\nPRETTY_NAME=Plain Name\n");
  EXPECT_EQ(read_os_pretty_name(dir.path() / "plain"), "Plain Name");
  write(dir.path() / "single", "PRETTY_NAME='Single $quoted'\n");
  EXPECT_EQ(read_os_pretty_name(dir.path() / "single"), "Single $quoted");
  write(dir.path() / "none", "ID=debian\n");
  EXPECT_EQ(read_os_pretty_name(dir.path() / "none"), "");
}

TEST(SystemInfo, PercentagesCoverTheTimeSinceThePreviousSample) {
  test::TempDir dir;
  SystemInfoSources sources{.proc_stat = dir.path() / "stat",
                            .meminfo = dir.path() / "meminfo",
                            .self_stat = dir.path() / "self_stat",
                            .self_status = dir.path() / "self_status",
                            .os_release = dir.path() / "os-release",
                            .ticks_per_second = 100};
  write(sources.proc_stat, proc_stat(100, 300));
  write(sources.meminfo, "MemTotal: 1000 kB\nMemAvailable: 250 kB\n");
  write(sources.self_stat, self_stat(10, 10));
  write(sources.self_status, "VmRSS: 64 kB\n");
  write(sources.os_release, "PRETTY_NAME=\"Test OS\"\n");
  // The clock starts at 50000 ms and moves only on advance(), so each interval is exact.
  core::ManualClock steady(50'000);
  SystemInfo info(sources, steady);

  auto first = info.sample();
  EXPECT_EQ(first.cpu_cores, 3u);
  EXPECT_DOUBLE_EQ(first.cpu_percent, 25.0);  // since boot: 100 of 400 ticks busy
  // There is no previous process sample yet, so the figure is 0.
  EXPECT_DOUBLE_EQ(first.proc_cpu, 0.0);
  EXPECT_EQ(first.mem_total, 1000u * 1024);
  // 1000 kB total minus 250 kB available.
  EXPECT_EQ(first.mem_used, 750u * 1024);
  EXPECT_EQ(first.proc_mem, 64u * 1024);
  EXPECT_EQ(first.os, "Test OS");

  // 2 s later: 150 of 200 more ticks busy; the process used 1.5 s of processor time.
  write(sources.proc_stat, proc_stat(250, 350));
  write(sources.self_stat, self_stat(100, 70));
  steady.advance(2000);
  auto second = info.sample();
  EXPECT_DOUBLE_EQ(second.cpu_percent, 75.0);
  // The process ticks went from 20 to 170: 150 ticks at 100 per second are 1.5 s over 2 s, which
  // is 75%.
  EXPECT_DOUBLE_EQ(second.proc_cpu, 75.0);

  // No tick and no millisecond passed: the figures repeat.
  auto third = info.sample();
  // The clock did not move, so the process baseline stays at the second sample.
  EXPECT_DOUBLE_EQ(third.cpu_percent, 75.0);
  EXPECT_DOUBLE_EQ(third.proc_cpu, 75.0);

  // Unreadable files: the processor figures are not numbers, the others 0 or empty.
  fs::remove(sources.proc_stat);
  fs::remove(sources.self_stat);
  fs::remove(sources.meminfo);
  fs::remove(sources.self_status);
  fs::remove(sources.os_release);
  auto gone = info.sample();
  EXPECT_TRUE(std::isnan(gone.cpu_percent));
  EXPECT_TRUE(std::isnan(gone.proc_cpu));
  // The core count falls back on the library's count instead of 0.
  EXPECT_GT(gone.cpu_cores, 0u);
  EXPECT_EQ(gone.mem_total, 0u);
  EXPECT_EQ(gone.mem_used, 0u);
  EXPECT_EQ(gone.proc_mem, 0u);
  EXPECT_EQ(gone.os, "");
}

TEST(SystemInfo, TheRealProcFilesGiveFigures) {
  // On this first sample the baseline is zero, so a readable /proc/stat gives a number.
  auto figures = SystemInfo::process_wide().sample();
  EXPECT_GT(figures.cpu_cores, 0u);
  EXPECT_GT(figures.mem_total, 0u);
  EXPECT_GT(figures.proc_mem, 0u);
  EXPECT_FALSE(std::isnan(figures.cpu_percent));
}

}  // namespace
}  // namespace velkor::os
