#include "host/logs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "testing/log_capture.h"

namespace velkor::host {
namespace {

using namespace std::chrono_literals;

// A logger that hands every record to `sink`.
class SinkLogger final : public log::Logger {
 public:
  explicit SinkLogger(std::shared_ptr<log::Sink> sink) : sink_(std::move(sink)) {}
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& record) override { sink_->write(record); }

 private:
  std::shared_ptr<log::Sink> sink_;
};

TEST(TruncateLogMessageTest, CutsAtACharacterBoundary) {
  const std::string mark(kTruncatedMark);
  ASSERT_EQ(mark.size(), 14u);
  const std::string a8191(8191, 'a');
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(8192, 'a'), std::string(8192, 'a')},
      {std::string(8193, 'a'), std::string(8192, 'a') + mark},
      // Byte 8192 is inside a three-byte character: the whole character goes.
      {a8191 + "中b", a8191 + mark},
      {std::string(8190, 'a') + "中", std::string(8190, 'a') + mark},
      // A character that ends exactly at byte 8192 stays.
      {std::string(8189, 'a') + "中b", std::string(8189, 'a') + "中" + mark},
      {a8191 + "😀", a8191 + mark},
      {"short 中文", "short 中文"},
  };
  for (const auto& c : cases) {
    const auto cut = truncate_log_message(c.text);
    EXPECT_EQ(cut, c.expected) << "input of " << c.text.size() << " bytes";
    EXPECT_LE(cut.size(), 8206u);
  }
}

LogLine line(std::string text) {
  return {.source = "framework", .level = "INFO", .line = std::move(text), .ts = 1};
}

TEST(LogHubTest, HistoryKeepsTheNewest2000Lines) {
  LogHub hub;
  for (int i = 0; i <= 2000; ++i) push_log_entry(hub, line(std::to_string(i)));
  const auto held = hub.history_snapshot();
  ASSERT_EQ(held.size(), 2000u);
  EXPECT_EQ(held.front().line, "1");
  EXPECT_EQ(held.back().line, "2000");
}

TEST(LogHubTest, SubscribersGetNewCutLinesAndLearnWhatTheyMissed) {
  LogHub hub;
  push_log_entry(hub, line("before"));
  auto rx = hub.subscribe();
  push_log_entry(hub, line(std::string(9000, 'x')));
  auto got = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<LogLine>(got));
  EXPECT_EQ(std::get<LogLine>(got).line, std::string(8192, 'x') + std::string(kTruncatedMark));
  EXPECT_EQ(hub.history_snapshot().back(), std::get<LogLine>(got));

  for (std::size_t i = 0; i < LogHub::kBroadcastCapacity + 3; ++i) push_log_entry(hub, line("n"));
  EXPECT_EQ(rx.try_recv(), core::RecvResult<LogLine>(core::Lagged{3}));
}

// A reader handed the history and a receiver tells each line by its number: the lines are
// numbered in the order the hub takes them in, the receivers get them in that order, and the
// history with a receiver subscribed after it holds each line once.
TEST(LogHubTest, NumbersTheLinesAndSplitsTheHistoryFromTheReceiverExactly) {
  LogHub hub;
  for (int i = 0; i < 5; ++i) push_log_entry(hub, line(std::to_string(i)));
  auto tail = hub.subscribe_after_history(3);
  std::vector<std::uint64_t> seqs;
  for (const auto& held : tail.history) seqs.push_back(held.seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(hub.subscribe_after_history(10).history.size(), 5u);
  EXPECT_TRUE(hub.subscribe_after_history(0).history.empty());

  // Four writers at once: every line reaches the receiver, in the order of the numbers.
  constexpr int kWriters = 4;
  constexpr int kEach = 100;  // all fit the broadcast: nothing is lost to lag
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) push_log_entry(hub, line("w"));
    });
  }
  for (auto& w : writers) w.join();
  std::vector<std::uint64_t> got;
  for (auto next = tail.receiver.try_recv(); std::holds_alternative<LogLine>(next);
       next = tail.receiver.try_recv()) {
    got.push_back(std::get<LogLine>(next).seq);
  }
  std::vector<std::uint64_t> want(kWriters * kEach);
  std::iota(want.begin(), want.end(), 6);
  EXPECT_EQ(got, want);
}

// A reader that missed lines asks for those after the last it has: it gets the held ones, each
// once and in order, and learns how many the history dropped before it asked.
TEST(LogHubTest, LinesAfterASeqAreTheHeldOnesAndTheCountOfThoseGone) {
  LogHub hub;
  const LogHub::After none = hub.lines_after(0);
  EXPECT_TRUE(none.lines.empty());
  EXPECT_EQ(none.gone, 0u);
  EXPECT_EQ(none.newest, 0u);

  // Lines 1 to 2500 taken in: the history holds 501 to 2500.
  for (int i = 1; i <= 2500; ++i) push_log_entry(hub, line(std::to_string(i)));
  struct Case {
    std::uint64_t after;
    std::uint64_t first;  // the first line answered (0: none)
    std::uint64_t gone;
  };
  const Case cases[] = {
      {.after = 0, .first = 501, .gone = 500},    // from the start: the dropped ones counted
      {.after = 499, .first = 501, .gone = 1},    // one line short of the oldest held
      {.after = 500, .first = 501, .gone = 0},    // exactly where the history begins
      {.after = 501, .first = 502, .gone = 0},    // inside the history
      {.after = 2499, .first = 2500, .gone = 0},  // the newest line alone
      {.after = 2500, .first = 0, .gone = 0},     // nothing new
      {.after = 90000, .first = 0, .gone = 0},    // a number this hub never gave
  };
  for (const Case& c : cases) {
    const LogHub::After got = hub.lines_after(c.after);
    std::vector<std::uint64_t> seqs;
    for (const auto& held : got.lines) {
      EXPECT_EQ(held.line, std::to_string(held.seq)) << "after " << c.after;
      seqs.push_back(held.seq);
    }
    std::vector<std::uint64_t> want;
    for (std::uint64_t s = c.first; c.first != 0 && s <= 2500; ++s) want.push_back(s);
    EXPECT_EQ(seqs, want) << "after " << c.after << ": " << seqs.size() << " lines from "
                          << (seqs.empty() ? 0 : seqs.front());
    EXPECT_EQ(got.gone, c.gone) << "after " << c.after;
    EXPECT_EQ(got.newest, 2500u) << "after " << c.after;
  }
}

TEST(LogCaptureSinkTest, TurnsRecordsIntoFrameworkLines) {
  auto hub = std::make_shared<LogHub>();
  core::ManualClock clock(1'700'000'000'123);
  LogCaptureSink sink(hub, clock);
  struct Case {
    log::Record record;
    std::string expected;  // empty: ignored
  };
  const Case cases[] = {
      {{log::Level::kError, "velkor_gateway::session", "msg", {{"code", 4004}}}, "msg code=4004"},
      {{log::Level::kWarn,
        "velkor_pipeline",
        "事件",
        {{"bot", "102"}, {"resumable", true}, {"err", log::Value::debug("Timeout")}}},
       "事件 bot=102 resumable=true err=Timeout"},
      {{log::Level::kInfo, "app", "from an app", {}}, ""},
      {{log::Level::kInfo, "application", "not an app line", {}}, "not an app line"},
  };
  std::vector<LogLine> expected;
  for (const auto& c : cases) {
    sink.write(c.record);
    if (!c.expected.empty()) {
      expected.push_back({.source = "framework",
                          .level = std::string(log::level_name(c.record.level)),
                          .line = c.expected,
                          .ts = 1'700'000'000'123,
                          .seq = expected.size() + 1});
    }
  }
  EXPECT_EQ(hub->history_snapshot(), expected);
}

TEST(AuditRingTest, KeepsTheNewest500AndLogsEachEntry) {
  auto hub = std::make_shared<LogHub>();
  core::ManualClock clock(42);
  AuditRing ring(clock);
  {
    velkor::test::ScopedLogger installed(
        std::make_shared<SinkLogger>(std::make_shared<LogCaptureSink>(hub, clock)));
    record_audit(ring, "console", "app.enable", "echo", "已启用");
    for (int i = 1; i <= 500; ++i) record_audit(ring, "host", "app.load", std::to_string(i), "");
  }
  const auto entries = ring.snapshot();
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front(), (AuditEntry{"host", "app.load", "1", "", 42}));
  EXPECT_EQ(entries.back().target, "500");

  const auto lines = hub->history_snapshot();
  ASSERT_EQ(lines.size(), 501u);
  EXPECT_EQ(lines.front(),
            (LogLine{.source = "framework",
                     .level = "INFO",
                     .line = "审计：已启用 actor=console action=app.enable target=echo",
                     .ts = 42,
                     .seq = 1}));
}

TEST(CapAuditTextTest, CutsAtACharacterBoundaryAndMarksTheCut) {
  const std::string mark(kAuditCutMark);
  ASSERT_EQ(kMaxAuditTextBytes, 1024u);
  const std::string a1023(1023, 'a');
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(1025, 'a'), std::string(1024, 'a') + mark},
      // Byte 1024 is inside a three-byte character: the whole character goes.
      {a1023 + "中b", a1023 + mark},
      // A character that ends exactly at byte 1024 stays.
      {std::string(1021, 'a') + "中", std::string(1021, 'a') + "中"},
      {std::string(1022, 'a') + "中", std::string(1022, 'a') + mark},
      {std::string(1021, 'a') + "中b", std::string(1021, 'a') + "中" + mark},
      {a1023 + "😀", a1023 + mark},
      {std::string(4 << 20, 'x'), std::string(1024, 'x') + mark},
  };
  for (const auto& c : cases) {
    const auto cut = cap_audit_text(c.text);
    EXPECT_EQ(cut, c.expected) << "input of " << c.text.size() << " bytes gave " << cut.size();
    EXPECT_LE(cut.size(), kMaxAuditTextBytes + mark.size());
  }
}

// Every text of an entry can come from a request: each is cut in the ring and in the log line.
TEST(AuditRingTest, LongTextsAreCutInTheRingAndInTheLogLine) {
  auto hub = std::make_shared<LogHub>();
  core::ManualClock clock(7);
  AuditRing ring(clock);
  const std::string huge(4 << 20, 'e');
  const std::string cut = std::string(kMaxAuditTextBytes, 'e') + std::string(kAuditCutMark);
  {
    velkor::test::ScopedLogger installed(
        std::make_shared<SinkLogger>(std::make_shared<LogCaptureSink>(hub, clock)));
    for (int i = 0; i < 80; ++i) record_audit(ring, huge, huge, huge, "注入事件 " + huge);
  }
  const auto entries = ring.snapshot();
  ASSERT_EQ(entries.size(), 80u);
  const std::string detail =
      "注入事件 " + std::string(kMaxAuditTextBytes - 13, 'e') + std::string(kAuditCutMark);
  EXPECT_EQ(entries.back(), (AuditEntry{cut, cut, cut, detail, 7}));

  const auto lines = hub->history_snapshot();
  ASSERT_EQ(lines.size(), 80u);
  EXPECT_EQ(lines.back().line,
            "审计：" + detail + " actor=" + cut + " action=" + cut + " target=" + cut)
      << "a line of " << lines.back().line.size() << " bytes";
}

TEST(AuditRingTest, AuditsAndLogLinesFromManyThreadsDoNotDeadlock) {
  auto hub = std::make_shared<LogHub>();
  AuditRing ring;
  velkor::test::ScopedLogger installed(
      std::make_shared<SinkLogger>(std::make_shared<LogCaptureSink>(hub)));
  auto rx = hub->subscribe();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (t % 2 == 0) {
          record_audit(ring, "console", "bot.start", std::to_string(i), "x");
        } else {
          push_log_entry(*hub, line("y"));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ring.snapshot().size(), 500u);
  EXPECT_EQ(hub->history_snapshot().size(), 1200u);
}

}  // namespace
}  // namespace velkor::host
