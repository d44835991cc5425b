#include "core/log_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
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
  bool write_line(std::string_view line) override {
    lines.emplace_back(line);
    return true;
  }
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
  ASSERT_TRUE(velkor::test::eventually([&] {
    return logging.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  })) << "the logging thread waited for the console";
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

// The texts of the lines that say how many console lines were dropped: while standard output
// took nothing, and as the stop gave the console up.
constexpr std::string_view kBlockedSaid =
    " WARN velkor_log: 控制台输出受阻，未能输出的日志行已丢弃 count=";
constexpr std::string_view kGivenUpSaid =
    " WARN velkor_log: 程序停止时放弃了控制台输出，未输出的日志行已丢弃 count=";

// The count `line` gives when it says so in the text `said`; -1 when it does not.
long long said_count(const std::string& line, std::string_view said) {
  const auto at = line.find(said);
  return at == std::string::npos ? -1 : std::stoll(line.substr(at + said.size()));
}
bool says_a_count(const std::string& line) {
  return said_count(line, kBlockedSaid) >= 0 || said_count(line, kGivenUpSaid) >= 0;
}
// The counts `lines` give in the text `said`, summed.
long long said_in(const std::vector<std::string>& lines, std::string_view said) {
  long long sum = 0;
  for (const auto& line : lines) sum += std::max(0LL, said_count(line, said));
  return sum;
}

// The lines of `file` (those saying a count aside) that are not among the whole lines of
// `console`: the lines the console missed.
long long missed_lines(const std::vector<std::string>& file, const std::string& console) {
  std::multiset<std::string> out;
  for (auto& line : items_by_line(console)) out.insert(std::move(line));
  long long missed = 0;
  for (const auto& line : file) {
    if (says_a_count(line)) continue;
    const auto found = out.find(line);
    if (found == out.end()) {
      ++missed;
    } else {
      out.erase(found);
    }
  }
  return missed;
}

// Standard output a pipe nobody reads: the end of the log waits for the console's writer a
// bounded time, and the file says how many lines never went out, those dropped while it took
// nothing apart from those the stop gave up. Lines logged afterwards wait for the pipe once at
// most; once it takes lines again, the counts of every line it missed go out before the next
// line, each on a line of its own.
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
  ASSERT_GE(file.size(), static_cast<std::size_t>(kLines + 1)) << file.back();
  const std::vector<std::string> said(file.begin() + kLines, file.end());
  for (const auto& line : said) EXPECT_TRUE(says_a_count(line)) << line;
  const auto blocked = said_in(said, kBlockedSaid);
  const auto given_up = said_in(said, kGivenUpSaid);
  EXPECT_GE(given_up, 1) << "the console's writer held lines when it was given up";

  constexpr int kAfter = 50;
  auto logging = std::async(std::launch::async, [] {
    for (int i = 0; i < kAfter; ++i) log::info("velkor_pipeline", "LATER", {{"n", i}});
  });
  ASSERT_EQ(logging.wait_for(60s), std::future_status::ready)
      << "lines logged after the end wait for standard output";

  const std::string held = out.drain();
  EXPECT_EQ(missed_lines(file, held), blocked + given_up)
      << "said missed: " << blocked << " while blocked, " << given_up << " at the stop";

  log::info("velkor_pipeline", "AGAIN");
  auto again = out.drain();
  if (!held.empty() && !held.ends_with('\n')) {
    ASSERT_TRUE(again.starts_with('\n')) << "the line cut short is not ended: " << again;
    again.erase(0, 1);
  }
  const auto lines = items_by_line(again);
  ASSERT_EQ(lines.size(), 3u) << again;
  EXPECT_EQ(said_count(lines[0], kBlockedSaid), blocked + kAfter) << lines[0];
  EXPECT_EQ(said_count(lines[1], kGivenUpSaid), given_up) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" INFO velkor_pipeline: AGAIN")) << lines[2];
}

// Threads that go on logging while the log ends, its console a pipe nobody reads, the console's
// writer given up at once (as a second stop signal does): the counts in the file equal the lines
// of the file the console missed, also those logged after the console's writer ended and before
// the file's did. Run many times, the moments falling differently each time.
TEST(LoggingSetupTest,
     TheCountsInTheFileEqualTheLinesTheConsoleMissedWhileThreadsLogThroughTheEnd) {
  constexpr int kRounds = 30;
  constexpr int kThreads = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    StalledPipe out;
    ASSERT_TRUE(out.ok()) << std::strerror(errno);
    auto built =
        build_logger({.filter = "info", .format = "text", .file = dir.path() / "v.log"}, {},
                     {.console_fd = out.write_end(), .console_colour = false, .clock = &kMarch9});
    ASSERT_EQ(built.guards.size(), 1u);
    velkor::test::ScopedLogger installed(built.logger);
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0};
    std::vector<std::future<void>> logging;
    for (int t = 0; t < kThreads; ++t) {
      logging.push_back(std::async(std::launch::async, [&, t] {
        for (int n = 0; !stop; ++n) {
          log::info("velkor_pipeline", "EVENT", {{"thread", t}, {"n", n}});
          ++logged;
        }
      }));
    }
    // Some lines at least, enough to fill the pipe's 16 KiB now and then.
    ASSERT_TRUE(velkor::test::eventually([&] { return logged >= 200 + round * 10; }));
    for (const auto& writer : built.guards.front().attached()) writer->abandon();
    built.guards.clear();
    stop = true;
    for (auto& f : logging) f.get();

    const auto file = read_lines(dir.path() / "v.log.2024-03-09");
    const auto blocked = said_in(file, kBlockedSaid);
    const auto given_up = said_in(file, kGivenUpSaid);
    ASSERT_EQ(missed_lines(file, out.drain()), blocked + given_up)
        << "said missed: " << blocked << " while blocked, " << given_up << " at the stop, of "
        << file.size() << " lines in the file";
  }
}

// Standard output a regular file, which never keeps a write waiting, its console writer given up
// while it holds lines: the file says they were given up by the stop, not that the console was
// blocked, and the count is that of the lines missed.
TEST(LoggingSetupTest, LinesAFileOutputNeverRefusedAreSaidGivenUpByTheStopNotBlocked) {
  bool held_some = false;
  for (int round = 0; round < 20 && !held_some; ++round) {
    TempDir dir;
    const auto console_path = dir.path() / "console.txt";
    const int console = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(console, 0) << std::strerror(errno);
    auto built =
        build_logger({.filter = "info", .format = "text", .file = dir.path() / "v.log"}, {},
                     {.console_fd = console, .console_colour = false, .clock = &kMarch9});
    ASSERT_EQ(built.guards.size(), 1u);
    {
      velkor::test::ScopedLogger installed(built.logger);
      for (int n = 0; n < 100; ++n) log::info("velkor_pipeline", "EVENT", {{"n", n}});
      for (const auto& writer : built.guards.front().attached()) writer->abandon();
      built.guards.clear();
    }
    ::close(console);
    const auto file = read_lines(dir.path() / "v.log.2024-03-09");
    const auto given_up = said_in(file, kGivenUpSaid);
    EXPECT_EQ(said_in(file, kBlockedSaid), 0) << "a file never blocks; the file says:\n"
                                              << file.back();
    std::ifstream in(console_path);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(missed_lines(file, written), given_up) << file.back();
    held_some = given_up > 0;
  }
  EXPECT_TRUE(held_some) << "the console's writer wrote every line before it was given up, in "
                            "every round";
}

// A terminal whose other end nobody reads, with less room left than a long line: the line waits
// for it its bound, not until someone reads (poll says a terminal is writable while a write of
// that length does not fit). The terminal's own descriptor stays blocking.
TEST(LoggingSetupTest, ALongLineToATerminalWithLittleRoomWaitsNoLongerThanItsBound) {
  struct Pty {
    ~Pty() {
      ::close(master);
      ::close(terminal);
    }
    int master = -1;
    int terminal = -1;
  } pty;
  ASSERT_EQ(::openpty(&pty.master, &pty.terminal, nullptr, nullptr, nullptr), 0)
      << std::strerror(errno);
  const int master = pty.master;
  const int terminal = pty.terminal;
  // Filled through a descriptor of the test's own, then given back about 2,500 bytes of room.
  {
    const int filler = ::open(::ttyname(terminal), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(filler, 0) << std::strerror(errno);
    const std::string chunk(512, 'x');
    while (::write(filler, chunk.data(), chunk.size()) > 0) {
    }
    ::close(filler);
  }
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  char taken[2500];
  std::size_t freed = 0;
  ASSERT_TRUE(velkor::test::eventually([&] {
    const auto n = ::read(master, taken, sizeof taken - freed);
    if (n > 0) freed += static_cast<std::size_t>(n);
    pollfd room{.fd = terminal, .events = POLLOUT, .revents = 0};
    return freed == sizeof taken && ::poll(&room, 1, 0) == 1;
  })) << "freed "
      << freed << " bytes";
  ASSERT_EQ(::fcntl(terminal, F_GETFL) & O_NONBLOCK, 0);

  auto built = build_logger({.filter = "info", .format = "text"}, {},
                            {.console_fd = terminal, .console_colour = false});
  velkor::test::ScopedLogger installed(built.logger);
  auto logging =
      std::async(std::launch::async, [] { log::info("velkor_pipeline", std::string(4000, 'y')); });
  const bool returned = logging.wait_for(20s) == std::future_status::ready;
  if (!returned) {
    // Read the terminal until the line is through, so that the test can end.
    while (logging.wait_for(10ms) != std::future_status::ready) {
      while (::read(master, taken, sizeof taken) > 0) {
      }
    }
  }
  EXPECT_TRUE(returned) << "a 4,000-byte line still waited for the terminal after 20 s";
  EXPECT_EQ(::fcntl(terminal, F_GETFL) & O_NONBLOCK, 0) << "the terminal's descriptor was changed";
}

// Standard output a regular file, opened to append or written from where the shell's ">" left
// it: the lines go where that descriptor's offset says, and it moves past them, as every other
// writer of the file expects.
TEST(LoggingSetupTest, ARegularFileAtStandardOutputKeepsItsOffsetAndItsAppends) {
  struct Case {
    const char* name;
    int flags;
  };
  for (const auto& c : {Case{"appended to", O_APPEND}, Case{"written from its offset", O_TRUNC}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "out.txt";
    std::ofstream(path) << "before\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | c.flags);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    if (c.flags == O_TRUNC) {
      ASSERT_EQ(::write(fd, "before\n", 7), 7);
    }
    {
      auto built = build_logger({.filter = "info", .format = "text", .file = dir.path() / "v.log"},
                                {}, {.console_fd = fd, .console_colour = false, .clock = &kMarch9});
      velkor::test::ScopedLogger installed(built.logger);
      log::info("velkor_pipeline", "EVENT", {{"n", 1}});
      built.guards.clear();
      log::info("velkor_pipeline", "EVENT", {{"n", 2}});
    }
    ASSERT_EQ(::write(fd, "after\n", 6), 6);
    ::close(fd);
    std::ifstream in(path);
    const auto lines = items_by_line(std::string((std::istreambuf_iterator<char>(in)), {}));
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "before");
    EXPECT_TRUE(lines[1].ends_with("EVENT n=1")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("EVENT n=2")) << lines[2];
    EXPECT_EQ(lines[3], "after");
  }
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
