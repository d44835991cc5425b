#include "core/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "testing/eventually.h"

namespace velkor::log {
namespace {

using velkor::test::eventually;

// Holds every record inside log() until released, and notes the thread it is destroyed on.
class HeldLogger final : public Logger {
 public:
  explicit HeldLogger(std::atomic<std::thread::id>& destroyed_on) : destroyed_on_(destroyed_on) {}
  ~HeldLogger() override { destroyed_on_ = std::this_thread::get_id(); }

  bool enabled(Level, std::string_view) const override { return true; }
  void log(const Record&) override {
    inside = true;
    (void)eventually([&] { return released.load(); });
    inside = false;
  }

  std::atomic<bool> inside{false};
  std::atomic<bool> released{false};

 private:
  std::atomic<std::thread::id>& destroyed_on_;
};

// The caller of set_logger owns the logger it replaced alone: no record is still inside it, and
// it goes where the caller drops it (a log writer's shutdown never runs on a logging thread).
TEST(LoggerTest, ReplacedLoggerIsLeftByEveryRecordBeforeSetLoggerReturns) {
  std::atomic<std::thread::id> destroyed_on;
  auto held = std::make_shared<HeldLogger>(destroyed_on);
  HeldLogger& logger = *held;
  const auto before = set_logger(std::move(held));

  std::thread record([] { info("velkor_test", "held"); });
  ASSERT_TRUE(eventually([&] { return logger.inside.load(); })) << "the record never reached log()";

  std::atomic<bool> inside_at_return{true};
  std::thread::id replacer_id;
  std::thread replacer([&] {
    replacer_id = std::this_thread::get_id();
    auto replaced = set_logger(nullptr);
    inside_at_return = logger.inside.load();
    replaced.reset();
  });
  // Once the swap shows, the held record may go on.
  EXPECT_TRUE(eventually([] { return !enabled(Level::kError, "velkor_test"); }));
  logger.released = true;
  replacer.join();
  record.join();
  set_logger(before);

  EXPECT_FALSE(inside_at_return.load()) << "set_logger returned while a record was inside the "
                                           "logger it replaced";
  EXPECT_EQ(destroyed_on.load(), replacer_id)
      << "the replaced logger was destroyed on another thread than the one that dropped it";
}

// Records from many threads while loggers are swapped reach the logger installed at the time,
// and none reaches a logger after it was replaced.
TEST(LoggerTest, RecordsDuringSwapsReachOnlyAnInstalledLogger) {
  struct Counting final : Logger {
    bool enabled(Level, std::string_view) const override { return true; }
    void log(const Record&) override {
      if (replaced) late = true;
      ++count;
    }
    std::atomic<bool> replaced{false};
    std::atomic<bool> late{false};
    std::atomic<long> count{0};
  };
  const auto before = set_logger(nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) info("velkor_test", "swap");
    });
  }
  std::vector<std::shared_ptr<Logger>> replaced;
  for (int round = 0; round < 100; ++round) {
    auto next = std::make_shared<Counting>();
    Counting& current = *next;
    replaced.push_back(set_logger(std::move(next)));
    if (auto* old = dynamic_cast<Counting*>(replaced.back().get())) old->replaced = true;
    // Swapped while records keep coming: each logger takes some before it goes.
    if (!eventually([&] { return current.count > 0; })) {
      ADD_FAILURE() << "no record reached the logger installed in round " << round;
      break;
    }
  }
  replaced.push_back(set_logger(nullptr));
  stop = true;
  for (auto& thread : threads) thread.join();
  set_logger(before);
  bool late = false;
  for (const auto& logger : replaced) {
    if (!logger) continue;
    const auto& counting = static_cast<const Counting&>(*logger);
    late = late || counting.late;
  }
  EXPECT_FALSE(late) << "a record reached a logger after set_logger had replaced it";
}

}  // namespace
}  // namespace velkor::log
