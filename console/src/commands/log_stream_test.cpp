#include "console/src/commands/log_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>
#include <vector>

#include "console/src/testing/command_test_support.h"
#include "host/logs.h"
#include "store/store.h"
#include "testing/eventually.h"

namespace velkor::console {
namespace {

using nlohmann::json;
using test::SmallFramework;
using test::WindowShell;
using velkor::test::eventually;

host::LogLine record(int n) {
  return {.source = "framework", .level = "INFO", .line = "line " + std::to_string(n), .ts = n};
}

// The number of the record a payload holds (its ts), after checking that its seq, the hub's
// number, is one more: the test's records are pushed from 0 on, to a hub of their own.
int number(const json& payload) {
  json record = json::parse(payload.get<std::string>());
  const int n = record["ts"].get<int>();
  EXPECT_EQ(record["seq"], n + 1) << record.dump();
  return n;
}

// The numbers of the "panel-log" records the shell received, in order.
std::vector<int> received(const WindowShell& shell) {
  std::vector<int> out;
  for (const auto& e : shell.events()) {
    if (e.name == kPanelLogEvent) out.push_back(number(e.payload));
  }
  return out;
}

// The numbers of the records a call of log_stream answered, in order.
std::vector<int> answered(const CommandResult& result) {
  std::vector<int> out;
  if (!result || !result->is_array()) {
    ADD_FAILURE() << "not an array of records: "
                  << (result ? result->dump() : "error " + result.error());
    return out;
  }
  for (const auto& payload : *result) out.push_back(number(payload));
  return out;
}

std::string runs(const std::vector<int>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size();) {
    std::size_t j = i;
    while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
    out += std::to_string(v[i]) + "-" + std::to_string(v[j]) + " ";
    i = j + 1;
  }
  return out;
}

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

// The forwarders run on an io_context the test turns by hand, so what each one did is settled
// before the test looks.
class LogStream : public ::testing::Test {
 protected:
  void settle() {
    io.restart();
    while (io.poll() > 0) {
    }
  }
  CommandResult stream() { return log_stream(*fw.slot, shell, io.get_executor()); }
  void push(int n) { host::push_log_entry(*fw.state()->admin->log_hub, record(n)); }

  boost::asio::io_context io;
  SmallFramework fw;
  std::shared_ptr<WindowShell> shell = std::make_shared<WindowShell>();
};

TEST(PanelLogPayload, IsTheRecordsCompactJsonTextWithItsKeysInOrder) {
  const host::LogLine line{
      .source = "echo", .level = "WARN", .line = "慢了 \"x\"", .ts = 1700, .seq = 12};
  EXPECT_EQ(panel_log_payload(line),
            json(R"({"level":"WARN","line":"慢了 \"x\"","seq":12,"source":"echo","ts":1700})"));
}

TEST(LogStreamBeforeStartUp, FailsAndStartsNothing) {
  FwSlot empty;
  auto shell = std::make_shared<WindowShell>();
  boost::asio::io_context io;
  EXPECT_EQ(log_stream(empty, shell, io.get_executor()),
            CommandResult(std::unexpected("框架启动中，请稍候")));
  EXPECT_EQ(io.poll(), 0u);
  EXPECT_TRUE(shell->events().empty());
}

// The history goes to the caller alone, as the answer; the pages hear only new records.
TEST_F(LogStream, AnswersTheHistoryOldestFirstThenForwardsNewRecords) {
  for (int i = 0; i < 50; ++i) push(i);
  EXPECT_EQ(answered(stream()), range(0, 50));
  settle();
  EXPECT_EQ(received(*shell), std::vector<int>{});

  push(50);
  push(51);
  settle();
  EXPECT_EQ(received(*shell), range(50, 52));
}

TEST_F(LogStream, AnswersOnlyTheNewest200) {
  for (int i = 0; i < 2000; ++i) push(i);
  EXPECT_EQ(answered(stream()), range(1800, 2000));
}

// Each page that opens the log asks: every call answers the history, none sends it to the
// pages, and one forwarder sends each new record once.
TEST_F(LogStream, LaterCallsAnswerTheHistoryAndLeaveTheOneForwarder) {
  for (int i = 0; i < 3; ++i) push(i);
  for (int call = 0; call < 8; ++call) {
    EXPECT_EQ(answered(stream()), range(0, 3 + call)) << "call " << call;
    settle();
    push(3 + call);
    settle();
    EXPECT_EQ(received(*shell), range(3, 4 + call)) << "call " << call;
  }
}

TEST_F(LogStream, TheForwarderEndsWithTheFrameworksShutdown) {
  ASSERT_TRUE(stream());
  settle();
  fw.state()->shutdown->cancel();
  settle();
  push(1);
  settle();
  EXPECT_TRUE(received(*shell).empty());
}

// A forwarder that fell behind the broadcast sends what it lost from the hub's history, in order
// and once; only what the history dropped too is missing (the pages see the gap in the seqs).
TEST_F(LogStream, AForwarderThatFellBehindSendsTheRecordsTheHistoryStillHolds) {
  struct Case {
    const char* name;
    int sent;   // records pushed while the forwarder does not run
    int first;  // the first one it sends
  };
  const Case cases[] = {
      {"behind the broadcast", static_cast<int>(host::LogHub::kBroadcastCapacity) + 100, 0},
      {"behind the history", static_cast<int>(host::LogHub::kHistoryLimit) + 100, 100},
  };
  for (const Case& c : cases) {
    SmallFramework own;
    auto shell = std::make_shared<WindowShell>();
    boost::asio::io_context io;
    ASSERT_TRUE(log_stream(*own.slot, shell, io.get_executor())) << c.name;
    for (int i = 0; i < c.sent; ++i) host::push_log_entry(*own.state()->admin->log_hub, record(i));
    while (io.poll() > 0) {
    }
    const auto got = received(*shell);
    EXPECT_EQ(got, range(c.first, c.sent)) << c.name << ": " << runs(got);
    // It goes on with the next record, once.
    host::push_log_entry(*own.state()->admin->log_hub, record(c.sent));
    io.restart();
    while (io.poll() > 0) {
    }
    EXPECT_EQ(received(*shell), range(c.first, c.sent + 1)) << c.name;
  }
}

// A page that missed records asks for those after the last one it has: it gets every record the
// hub still holds after it, oldest first, and the number of those gone; without after_seq the
// answer keeps its shape.
TEST_F(LogStream, AfterASeqAnswersTheHeldRecordsAfterItAndHowManyAreGone) {
  for (int i = 0; i < 2500; ++i) push(i);  // seqs 1 to 2500; the hub holds 501 to 2500
  struct Case {
    std::uint64_t after_seq;
    int first;  // the first record (its ts: seq - 1) answered
    int missed;
  };
  const Case cases[] = {
      {.after_seq = 2400, .first = 2400, .missed = 0},
      {.after_seq = 500, .first = 500, .missed = 0},
      {.after_seq = 300, .first = 500, .missed = 200},
      {.after_seq = 0, .first = 500, .missed = 500},
      {.after_seq = 2500, .first = 2500, .missed = 0},
      // A number of an earlier run of the program: the newest records, as on opening.
      {.after_seq = 9000, .first = 2300, .missed = 0},
  };
  for (const Case& c : cases) {
    const CommandResult got = log_stream(*fw.slot, shell, io.get_executor(), {c.after_seq});
    ASSERT_TRUE(got && got->is_object() && got->size() == 2 && got->contains("records") &&
                (*got)["missed"].is_number_unsigned())
        << "after " << c.after_seq << ": " << (got ? got->dump().substr(0, 200) : got.error());
    CommandResult records = (*got)["records"];
    const auto numbers = answered(records);
    EXPECT_EQ(numbers, range(c.first, 2500)) << "after " << c.after_seq << ": " << runs(numbers);
    EXPECT_EQ((*got)["missed"], c.missed) << "after " << c.after_seq;
  }
  EXPECT_EQ(answered(log_stream(*fw.slot, shell, io.get_executor(), {})), range(2300, 2500));
  settle();
  EXPECT_TRUE(received(*shell).empty()) << "an answer is for the page that asked";
}

TEST(LogStreamArgs, AfterSeqIsAnUnsignedIntegerOrNothing) {
  struct Case {
    json args;
    std::expected<std::optional<std::uint64_t>, std::string> want;
  };
  const std::string wrong = "命令 log_stream 的参数 after_seq 类型不符，应为非负整数或 null";
  const Case cases[] = {
      {json::object(), std::nullopt},
      {{{"after_seq", nullptr}}, std::nullopt},
      {{{"after_seq", 0}}, 0u},
      {{{"after_seq", 18446744073709551615u}}, 18446744073709551615u},
      {json::array({1}), std::nullopt},
      {{{"after_seq", -1}}, std::unexpected(wrong)},
      {{{"after_seq", 1.5}}, std::unexpected(wrong)},
      {{{"after_seq", "5"}}, std::unexpected(wrong)},
      {{{"after_seq", true}}, std::unexpected(wrong)},
  };
  for (const Case& c : cases) {
    const auto read = read_log_stream_args(c.args);
    const std::expected<std::optional<std::uint64_t>, std::string> got =
        read ? std::expected<std::optional<std::uint64_t>, std::string>(read->after_seq)
             : std::unexpected(read.error());
    EXPECT_EQ(got, c.want) << c.args.dump() << " read as "
                           << (got ? (*got ? std::to_string(**got) : "none") : got.error());
  }
}

// Records logged while the stream starts are neither lost nor doubled: the answer and the live
// records together hold every record from the first answered one on, each once and in order.
// A writer logs while the call runs; the call starts once the writer is under way, so it lands
// among the writer's records.
TEST(LogStreamRace, EachRecordLoggedDuringTheCallArrivesOnce) {
  constexpr int kRounds = 300;
  constexpr int kRecords = 400;  // fewer than the broadcast holds: nothing is lost to lag
  constexpr int kHeadStart = 10;
  for (int round = 0; round < kRounds; ++round) {
    auto state = std::make_shared<FrameworkState>();
    auto log_hub = std::make_shared<host::LogHub>();
    admin::AdminContext parts;
    parts.log_hub = log_hub;
    state->admin = std::make_shared<const admin::AdminContext>(std::move(parts));
    state->shutdown = std::make_shared<const core::CancellationToken>();
    FwSlot slot;
    slot.set(state);
    auto shell = std::make_shared<WindowShell>();
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    std::atomic<int> pushed{0};
    std::thread writer([&] {
      for (int i = 0; i < kRecords; ++i) {
        host::push_log_entry(*log_hub, record(i));
        pushed.store(i + 1, std::memory_order_release);
      }
    });
    while (pushed.load(std::memory_order_acquire) < kHeadStart) {
    }
    const CommandResult answer = log_stream(slot, shell, io.get_executor());
    writer.join();
    // Only the forwarder can deliver this one, after every record before it.
    host::push_log_entry(*log_hub, record(kRecords));
    const bool complete = eventually([&] {
      auto got = received(*shell);
      return !got.empty() && got.back() == kRecords;
    });
    work.reset();
    state->shutdown->cancel();
    runner.join();
    ASSERT_TRUE(complete) << "round " << round;

    auto got = answered(answer);
    ASSERT_FALSE(got.empty()) << "round " << round;
    const auto live = received(*shell);
    got.insert(got.end(), live.begin(), live.end());
    ASSERT_EQ(got, range(got.front(), kRecords + 1)) << "round " << round << " " << runs(got);
  }
}

}  // namespace
}  // namespace velkor::console
