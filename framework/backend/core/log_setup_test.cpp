#include "core/log_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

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
