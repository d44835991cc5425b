#include "core/log_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/eventually.h"
#include "testing/held_lines.h"
#include "testing/log_capture.h"
#include "testing/scoped.h"

namespace velkor::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

using velkor::test::TempDir;

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> items_by_line(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> items(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string item; in >> item;) out.push_back(item);
  return out;
}

struct Captured : LineSink {
  void write_line(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

struct RecordSink : Sink {
  void write(const Record& record) override {
    std::lock_guard lock(mutex);
    records.push_back(record);
  }
  std::mutex mutex;
  std::vector<Record> records;
};

const core::ManualClock kMarch9{(sys_days{2024y / March / 9} + 12h).time_since_epoch() /
                                milliseconds(1)};

TEST(LoggingSetupTest, EveryOutputGetsTheFilteredRecords) {
  TempDir dir;
  auto console = std::make_shared<Captured>();
  auto extra = std::make_shared<RecordSink>();
  const auto file = dir.path() / "logs" / "deep" / "velkor-console.log";
  auto built =
      build_logger({.filter = "info,velkor_pipeline=debug", .format = "text", .file = file},
                   {extra}, {.console = console, .console_colour = false, .clock = &kMarch9});
  ASSERT_EQ(built.guards.size(), 1u);
  {
    velkor::test::ScopedLogger installed(built.logger);
    log::debug("velkor_pipeline", "事件", {{"bot", "102"}});
    log::debug("velkor_host::host", "不应出现");
    log::info("velkor_host::host", "应用已加载", {{"app", "echo"}});
  }
  built.guards.clear();

  const auto lines = read_lines(dir.path() / "logs" / "deep" / "velkor-console.log.2024-03-09");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(console->lines, lines);
  EXPECT_EQ(items(lines[0]), (std::vector<std::string>{lines[0].substr(0, 27), "DEBUG",
                                                       "velkor_pipeline:", "事件", "bot=102"}));
  EXPECT_EQ(items(lines[1])[1], "INFO");
  EXPECT_EQ(lines[1].substr(27), "  INFO velkor_host::host: 应用已加载 app=echo");
  ASSERT_EQ(extra->records.size(), 2u);
  EXPECT_EQ(extra->records[1].message, "应用已加载");
}

// Standard output that takes nothing (a pipe nobody reads) holds up no logging thread while the
// file is written: the console's lines wait in their own queue and all arrive, in order, once
// the reader catches up or the guard ends the writers. Lines logged after that are written at
// once, behind them.
TEST(LoggingSetupTest, AConsoleThatTakesNothingHoldsUpNoLoggingThread) {
  TempDir dir;
  auto console = std::make_shared<velkor::test::HeldLines>();
  auto built = build_logger({.filter = "info", .format = "text", .file = dir.path() / "v.log"}, {},
                            {.console = console, .console_colour = false, .clock = &kMarch9});
  velkor::test::ReleaseAtScopeEnd release(*console);
  ASSERT_EQ(built.guards.size(), 1u);
  velkor::test::ScopedLogger installed(built.logger);

  constexpr int kLines = 2000;
  auto logging = std::async(std::launch::async, [] {
    for (int i = 0; i < kLines; ++i) log::info("velkor_pipeline", "EVENT", {{"n", i}});
  });
  ASSERT_TRUE(velkor::test::eventually(
      [&] { return logging.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
      << "the logging thread waited for the console";
  EXPECT_TRUE(velkor::test::eventually([&] { return console->waiting() == 1; }))
      << "the console's writer holds the first line";

  console->release();
  built.guards.clear();
  log::info("velkor_pipeline", "EVENT", {{"n", kLines}});

  const auto lines = console->lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines + 1));
  for (int i = 0; i <= kLines; ++i) {
    ASSERT_TRUE(lines[i].ends_with(" INFO velkor_pipeline: EVENT n=" + std::to_string(i)))
        << lines[i];
  }
  const auto file = read_lines(dir.path() / "v.log.2024-03-09");
  EXPECT_EQ(file, std::vector<std::string>(lines.begin(), lines.end() - 1))
      << "the file has every line before its guard ended";
}

// A pipe whose reader takes nothing until the test reads it, holding four pages.
class StalledPipe {
 public:
  StalledPipe() {
    ok_ = ::pipe2(fds_, O_CLOEXEC) == 0 && ::fcntl(fds_[1], F_SETPIPE_SZ, 16384) > 0 &&
          ::fcntl(fds_[0], F_SETFL, O_NONBLOCK) == 0;
  }
  ~StalledPipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  bool ok() const { return ok_; }
  int write_end() const { return fds_[1]; }
  // What the pipe holds now.
  std::string drain() const {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  bool ok_ = false;
};

// The count a line saying how many console lines were dropped gives; -1 when `line` is not one.
long long dropped_count(const std::string& line) {
  constexpr std::string_view kSaid =
      " WARN velkor_log: 控制台输出受阻，未能输出的日志行已丢弃 count=";
  const auto at = line.find(kSaid);
  return at == std::string::npos ? -1 : std::stoll(line.substr(at + kSaid.size()));
}

// Standard output a pipe nobody reads: the end of the log waits for the console's writer a
// bounded time, and the file says how many lines never went out. Lines logged afterwards wait
// for the pipe once at most; once it takes lines again, the count of every line it missed goes
// out before the next line, on a line of its own.
TEST(LoggingSetupTest, AStandardOutputThatTakesNothingIsLeftAndWhatItMissedIsCounted) {
  TempDir dir;
  StalledPipe out;
  ASSERT_TRUE(out.ok()) << std::strerror(errno);
  auto built = build_logger({.filter = "info", .format = "text", .file = dir.path() / "v.log"}, {},
                            {.console_fd = out.write_end(),
                             .console_colour = false,
                             .clock = &kMarch9,
                             .queue_capacity = 100});
  ASSERT_EQ(built.guards.size(), 1u);
  velkor::test::ScopedLogger installed(built.logger);
  // In runs the file's queue takes whole, until the console's is full and drops lines.
  constexpr int kLines = 300;
  const auto in_file = dir.path() / "v.log.2024-03-09";
  for (int i = 0; i < kLines; ++i) {
    log::info("velkor_pipeline", "EVENT", {{"n", i}});
    if (i % 50 == 49) {
      const auto held = [&] { return read_lines(in_file).size() > static_cast<std::size_t>(i); };
      ASSERT_TRUE(velkor::test::eventually(held))
          << "the file has " << read_lines(in_file).size() << " lines of " << i + 1;
    }
  }

  auto ended = std::async(std::launch::async, [&] { built.guards.clear(); });
  if (ended.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the end of the log still waits for standard output after 60 s";
    while (ended.wait_for(10ms) != std::future_status::ready) (void)out.drain();
  }
  const auto file = read_lines(in_file);
  ASSERT_EQ(file.size(), static_cast<std::size_t>(kLines + 1)) << file.back();
  const auto missed = dropped_count(file.back());
  ASSERT_GE(missed, 1) << file.back();

  constexpr int kAfter = 50;
  auto logging = std::async(std::launch::async, [] {
    for (int i = 0; i < kAfter; ++i) log::info("velkor_pipeline", "LATER", {{"n", i}});
  });
  ASSERT_EQ(logging.wait_for(60s), std::future_status::ready)
      << "lines logged after the end wait for standard output";

  const std::string held = out.drain();
  const auto whole = std::count(held.begin(), held.end(), '\n');
  EXPECT_GE(whole + missed, kLines)
      << "lines that went out " << whole << ", said missed " << missed;
  EXPECT_LE(whole + missed, kLines + 1)
      << "lines that went out " << whole << ", said missed " << missed;

  log::info("velkor_pipeline", "AGAIN");
  auto again = out.drain();
  if (!held.empty() && !held.ends_with('\n')) {
    ASSERT_TRUE(again.starts_with('\n')) << "the line cut short is not ended: " << again;
    again.erase(0, 1);
  }
  const auto lines = items_by_line(again);
  ASSERT_EQ(lines.size(), 2u) << again;
  EXPECT_EQ(dropped_count(lines[0]), missed + kAfter) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" INFO velkor_pipeline: AGAIN")) << lines[1];
}

TEST(LoggingSetupTest, JsonInAnyCaseWritesJsonLines) {
  TempDir dir;
  auto console = std::make_shared<Captured>();
  auto built = build_logger({.filter = "info", .format = "Json", .file = dir.path() / "v.log"}, {},
                            {.console = console, .clock = &kMarch9});
  {
    velkor::test::ScopedLogger installed(built.logger);
    log::warn("velkor_admin", "慢", {{"wait_ms", 1500}});
  }
  built.guards.clear();
  const auto lines = read_lines(dir.path() / "v.log.2024-03-09");
  ASSERT_EQ(lines.size(), 1u);
  const auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["target"], "velkor_admin");
  EXPECT_EQ(j["fields"]["wait_ms"], 1500);
  // The console gets the same JSON, never escapes.
  EXPECT_EQ(console->lines, lines);
}

TEST(LoggingSetupTest, UnopenableFileFallsBackToTheConsole) {
  TempDir dir;
  std::ofstream(dir.path() / "blocker") << "not a folder";
  auto console = std::make_shared<Captured>();
  std::vector<std::string> reports;
  auto built = build_logger(
      {.filter = "info", .format = "text", .file = dir.path() / "blocker" / "velkor-console.log"},
      {}, {.console = console, .console_colour = false, .report = [&](std::string_view r) {
             reports.emplace_back(r);
           }});
  EXPECT_TRUE(built.guards.empty());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].starts_with("日志文件不可用，仅输出到控制台: ")) << reports[0];
  {
    velkor::test::ScopedLogger installed(built.logger);
    log::error("velkor_store", "仍然可见");
  }
  ASSERT_EQ(console->lines.size(), 1u);
  EXPECT_TRUE(console->lines[0].ends_with("ERROR velkor_store: 仍然可见"));
}

TEST(LoggingSetupTest, FileWithoutFolderGoesToTheCurrentFolderAndEmptyMeansNone) {
  TempDir dir;
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  auto console = std::make_shared<Captured>();
  auto bare = build_logger({.filter = "info", .file = "plain.log"}, {},
                           {.console = console, .clock = &kMarch9});
  auto none = build_logger({.filter = "info"}, {}, {.console = console, .clock = &kMarch9});
  fs::current_path(cwd);

  EXPECT_EQ(bare.guards.size(), 1u);
  EXPECT_TRUE(fs::exists(dir.path() / "plain.log.2024-03-09"));
  EXPECT_TRUE(none.guards.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(LoggingSetupTest, BytesThatAreNotUtf8ReachEveryOutputAsReplacementCharacters) {
  TempDir dir;
  auto console = std::make_shared<Captured>();
  auto extra = std::make_shared<RecordSink>();
  auto built =
      build_logger({.filter = "info", .format = "text", .file = dir.path() / "v.log"}, {extra},
                   {.console = console, .console_colour = false, .clock = &kMarch9});
  {
    velkor::test::ScopedLogger installed(built.logger);
    log::error("velkor_admin", "坏\xe4\xb8",
               {{"path", std::string("/a/\xff")}, {"err", Value::debug("E(\xc0)")}, {"n", 7}});
  }
  built.guards.clear();
  const auto lines = read_lines(dir.path() / "v.log.2024-03-09");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("ERROR velkor_admin: 坏\uFFFD path=/a/\uFFFD err=E(\uFFFD) n=7"))
      << lines[0];
  EXPECT_EQ(console->lines, lines);
  ASSERT_EQ(extra->records.size(), 1u);
  const auto& fields = extra->records[0].fields;
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].value.kind(), Value::Kind::kText);
  EXPECT_EQ(fields[1].value.kind(), Value::Kind::kDebug);
  EXPECT_EQ(fields[1].value.text(), "E(\uFFFD)");
  EXPECT_EQ(fields[2].value.kind(), Value::Kind::kInt);
}

TEST(LoggingSetupTest, ColourOnlyOnATerminalAndOnlyWithoutANonEmptyNoColor) {
  struct Case {
    const char* no_color;
    bool terminal;
    bool colour;
  };
  for (const auto& c : {Case{nullptr, true, true}, Case{"", true, true}, Case{"1", true, false},
                        Case{"false", true, false}, Case{nullptr, false, false},
                        Case{"", false, false}, Case{"1", false, false}}) {
    EXPECT_EQ(console_colour_enabled(c.no_color, c.terminal), c.colour)
        << (c.no_color ? c.no_color : "(unset)") << " terminal=" << c.terminal;
  }
}

}  // namespace
}  // namespace velkor::log
