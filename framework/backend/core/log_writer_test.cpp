#include "core/log_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

namespace velkor::log {
namespace {

// A sink whose writes block until the test opens the gate, or the writer gives the sink up.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  bool given_up = false;
  std::vector<std::string> lines;
  int flushes = 0;
};

class GatedSink final : public LineSink {
 public:
  explicit GatedSink(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  bool write_line(std::string_view line) override {
    std::unique_lock lock(gate_->mutex);
    gate_->entered = true;
    gate_->cv.notify_all();
    gate_->cv.wait(lock, [&] { return gate_->open || gate_->given_up; });
    if (gate_->given_up) return false;
    gate_->lines.emplace_back(line);
    return true;
  }
  void give_up() override {
    std::lock_guard lock(gate_->mutex);
    gate_->given_up = true;
    gate_->cv.notify_all();
  }
  void flush() override {
    std::lock_guard lock(gate_->mutex);
    ++gate_->flushes;
  }

 private:
  std::shared_ptr<Gate> gate_;
};

TEST(NonBlockingWriterTest, DropsNewLinesWhileTheQueueIsFull) {
  auto gate = std::make_shared<Gate>();
  auto started = start_writer(std::make_unique<GatedSink>(gate), 3);
  ASSERT_TRUE(started.has_value()) << started.error();
  std::optional<WriterGuard> guard(std::move(*started));
  auto writer = guard->writer();

  ASSERT_TRUE(writer->try_write("held"));
  {
    // Wait until the writer thread holds "held" inside the sink.
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->entered; }));
  }
  EXPECT_TRUE(writer->try_write("a"));
  EXPECT_TRUE(writer->try_write("b"));
  EXPECT_TRUE(writer->try_write("c"));
  EXPECT_FALSE(writer->try_write("d"));
  EXPECT_FALSE(writer->try_write("e"));
  EXPECT_EQ(writer->dropped(), 2u);

  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  guard.reset();

  // Dropping the guard wrote everything queued, in order; later lines are refused.
  std::lock_guard lock(gate->mutex);
  EXPECT_EQ(gate->lines, (std::vector<std::string>{"held", "a", "b", "c"}));
  EXPECT_GE(gate->flushes, 1);
  EXPECT_FALSE(writer->try_write("late"));
}

TEST(NonBlockingWriterTest, GuardDestructionWritesEverythingQueued) {
  auto gate = std::make_shared<Gate>();
  gate->open = true;
  std::shared_ptr<NonBlockingWriter> writer;
  {
    auto guard = start_writer(std::make_unique<GatedSink>(gate));
    ASSERT_TRUE(guard.has_value());
    writer = guard->writer();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(writer->try_write(std::to_string(i)));
  }
  std::lock_guard lock(gate->mutex);
  ASSERT_EQ(gate->lines.size(), 1000u);
  EXPECT_EQ(gate->lines.front(), "0");
  EXPECT_EQ(gate->lines.back(), "999");
  EXPECT_EQ(writer->dropped(), 0u);
}

// A sink that says when lines arrive.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> lines;

  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= n; });
  }
};

class SeenSink final : public LineSink {
 public:
  explicit SeenSink(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  bool write_line(std::string_view line) override {
    std::lock_guard lock(seen_->mutex);
    seen_->lines.emplace_back(line);
    seen_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// The writer is woken only for a line offered to an empty queue: lines offered one at a time,
// and in runs while it writes, all reach the sink in order without stopping it.
TEST(NonBlockingWriterTest, LinesReachTheSinkWhileTheWriterRuns) {
  auto seen = std::make_shared<Seen>();
  auto guard = start_writer(std::make_unique<SeenSink>(seen));
  ASSERT_TRUE(guard.has_value());
  auto writer = guard->writer();
  std::vector<std::string> want;
  for (int round = 0; round < 20; ++round) {
    const int run = round % 4 == 0 ? 1 : 50;
    for (int i = 0; i < run; ++i) {
      want.push_back(std::to_string(round) + "." + std::to_string(i));
      ASSERT_TRUE(writer->try_write(want.back()));
    }
    if (round % 2 == 0) {
      ASSERT_TRUE(seen->wait_for(want.size())) << round;
    }
  }
  ASSERT_TRUE(seen->wait_for(want.size()));
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->lines, want);
}

// A sink that refuses the lines that begin with "x", and notes what it is told was dropped.
class RefusingSink final : public LineSink {
 public:
  explicit RefusingSink(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  bool write_line(std::string_view line) override {
    if (line.starts_with("x")) return false;
    std::lock_guard lock(seen_->mutex);
    seen_->lines.emplace_back(line);
    seen_->cv.notify_all();
    return true;
  }
  void dropped_before(std::uint64_t count) override {
    std::lock_guard lock(seen_->mutex);
    seen_->lines.push_back("dropped " + std::to_string(count));
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// Lines the sink refuses count as dropped while the writer runs, once each: the sink is told
// of them before a later line, and what it was not told of is taken at the end; none of them
// counts as dropped by the stop.
TEST(NonBlockingWriterTest, LinesTheSinkRefusesAreCountedOnceAsDroppedWhileItRan) {
  auto seen = std::make_shared<Seen>();
  auto started = start_writer(std::make_unique<RefusingSink>(seen));
  ASSERT_TRUE(started.has_value());
  std::optional<WriterGuard> guard(std::move(*started));
  auto writer = guard->writer();
  for (const char* line : {"x1", "x2", "a"}) ASSERT_TRUE(writer->try_write(line));
  ASSERT_TRUE(seen->wait_for(1));
  ASSERT_TRUE(writer->try_write("b"));
  ASSERT_TRUE(seen->wait_for(3));
  ASSERT_TRUE(writer->try_write("x3"));
  guard.reset();
  {
    // However the lines fell into batches: both refusals told before "b", and nothing after it.
    std::lock_guard lock(seen->mutex);
    const auto& lines = seen->lines;
    const auto b = std::find(lines.begin(), lines.end(), "b");
    ASSERT_EQ(b, lines.end() - 1) << ::testing::PrintToString(lines);
    std::uint64_t told = 0;
    for (auto it = lines.begin(); it != b; ++it) {
      if (it->starts_with("dropped ")) told += std::stoull(it->substr(8));
    }
    EXPECT_EQ(told, 2u) << ::testing::PrintToString(lines);
    EXPECT_NE(std::find(lines.begin(), b, "a"), b) << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(writer->dropped(), 3u);
  EXPECT_EQ(writer->take_untold_dropped(), 1u) << "x3, refused in the last batch";
  EXPECT_EQ(writer->dropped_at_stop(), 0u);
}

// A writer attached to a guard whose sink takes nothing: the guard's end waits for it only its
// bound, or not at all once it was abandoned, and counts every line it held as dropped; what
// the guard runs then still reaches the guard's own writer, which ends last.
TEST(NonBlockingWriterTest, AnAttachedWriterThatCannotWriteIsLeftAndItsLinesCounted) {
  struct Case {
    const char* name;
    bool abandon_first;
    std::chrono::milliseconds within;
  };
  for (const auto& c : {Case{"its bound passes", false, std::chrono::milliseconds(300)},
                        Case{"abandoned first", true, std::chrono::hours(1)}}) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    auto seen = std::make_shared<Seen>();
    auto stuck = start_writer(std::make_unique<GatedSink>(gate), 3);
    auto started = start_writer(std::make_unique<SeenSink>(seen));
    ASSERT_TRUE(stuck.has_value() && started.has_value());
    std::optional<WriterGuard> main(std::move(*started));
    auto stuck_writer = stuck->writer();
    auto main_writer = main->writer();
    ASSERT_TRUE(stuck_writer->try_write("held"));
    {
      std::unique_lock lock(gate->mutex);
      ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(30), [&] { return gate->entered; }));
    }
    for (const char* line : {"a", "b", "c", "d"}) (void)stuck_writer->try_write(line);
    main->attach(*std::move(stuck), c.within, [&] {
      main_writer->try_write("untold " + std::to_string(stuck_writer->take_untold_dropped()) +
                             ", at stop " + std::to_string(stuck_writer->dropped_at_stop()));
    });
    ASSERT_EQ(main->attached(), std::vector{stuck_writer});
    if (c.abandon_first) stuck_writer->abandon();

    auto ended = std::async(std::launch::async, [&] { main.reset(); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the guard's end still waits for a writer that cannot write";
    EXPECT_EQ(stuck_writer->dropped(), 5u) << "d, then held, a, b and c";
    {
      std::lock_guard lock(seen->mutex);
      EXPECT_EQ(seen->lines, std::vector<std::string>{"untold 1, at stop 4"})
          << "d dropped while the queue was full; held, a, b and c when the writer was left";
    }
    std::string late = "late";
    EXPECT_EQ(stuck_writer->offer(late), NonBlockingWriter::Offer::kStopped);
    std::lock_guard lock(gate->mutex);
    EXPECT_TRUE(gate->given_up);
    EXPECT_TRUE(gate->lines.empty()) << gate->lines.front();
  }
}

}  // namespace
}  // namespace velkor::log
