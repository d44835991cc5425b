// Statistics, series and recent events over a seeded message log in a real SQLite file, asked
// through the router as the pages ask.
#include "admin/message_stats.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "store/message_log.h"
#include "testing/admin_test_support.h"
#include "testing/contender.h"
#include "testing/scoped.h"

namespace velkor::admin {
namespace {

using nlohmann::json;
using test::AdminFixture;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kT = 472'222 * kHour;  // the start of an hour

struct Row {
  std::int64_t ts;
  std::string bot_id;
  std::string direction;
  std::string status;
  std::optional<std::string> app = {};
  std::optional<std::string> detail = {};
  std::optional<std::string> correlation_id = {};
  std::optional<std::string> audit_id = {};
};

class MessageStats : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& row : std::vector<Row>{
             {kT + 1000, "b1", "in", "received", {}, "GROUP_AT_MESSAGE_CREATE"},
             {kT + 2000, "b1", "out", "sent", "echo", {}, "c1"},
             {kT + 3000, "b1", "out", "pending", "echo", {}, {}, "a1"},
             {kT + 4000, "b1", "out", "error", "echo", "boom"},
             {kT + 5000, "b1", "out", "error"},  // no app: counts for the bot only
             {kT + 61'000, "b1", "in", "received"},
             {kT + 2 * kHour + 1000, "b2", "in", "received"},
             {kT + 2 * kHour + 2000, "b2", "out", "SENT", "other"},  // no counter
             {kT + 2 * kHour + 2000, "b2", "in", "received"},
         }) {
      f_.clock.set(row.ts);
      store::MessageLogEntry entry;
      entry.bot_id = row.bot_id;
      entry.scene = "group";
      entry.target = "G1";
      entry.app = row.app;
      entry.detail = row.detail;
      entry.correlation_id = row.correlation_id;
      entry.audit_id = row.audit_id;
      entry.direction = row.direction;
      entry.status = row.status;
      ASSERT_TRUE(store::record_message(*f_.store, entry));
    }
  }

  std::string get(const std::string& path) {
    auto answer = f_.request("GET", path);
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or("");
  }

  AdminFixture f_;
};

std::string at(std::int64_t ts) { return std::to_string(ts); }

TEST_F(MessageStats, CountsPerBotAndPerAppInTheWindow) {
  EXPECT_EQ(get("/api/stats"),
            R"({"apps":[{"app":"echo","errors":1,"replies_out":2},)"
            R"({"app":"other","errors":0,"replies_out":0}],)"
            R"("bots":[{"bot_id":"b1","errors":2,"events_in":2,"replies_out":2},)"
            R"({"bot_id":"b2","errors":0,"events_in":2,"replies_out":0}]})");
  // Only inbound rows of b2 in the window: b2 with zeros, no app.
  EXPECT_EQ(get("/api/stats?from_ms=" + at(kT + 2 * kHour) + "&to_ms=" + at(kT + 2 * kHour + 1000)),
            R"({"apps":[],"bots":[{"bot_id":"b2","errors":0,"events_in":1,"replies_out":0}]})");
  // Both bounds inclusive; a to_ms below 1 is no upper bound.
  EXPECT_EQ(get("/api/stats?from_ms=" + at(kT + 5000) + "&to_ms=" + at(kT + 5000)),
            R"({"apps":[],"bots":[{"bot_id":"b1","errors":1,"events_in":0,"replies_out":0}]})");
  EXPECT_EQ(get("/api/stats?from_ms=" + at(kT + 2 * kHour) + "&to_ms=-5"),
            get("/api/stats?from_ms=" + at(kT + 2 * kHour)));
  EXPECT_EQ(get("/api/stats?from_ms=" + at(kT + 5000) + "&to_ms=" + at(kT + 1000)),
            R"({"apps":[],"bots":[]})");
}

TEST_F(MessageStats, SeriesBucketsHoldRowsOnlyAndAreAtLeastAMinuteWide) {
  EXPECT_EQ(get("/api/stats/series"),
            R"({"buckets":[{"errors":2,"events_in":2,"replies_out":2,"ts":)" + at(kT) +
                R"(},{"errors":0,"events_in":2,"replies_out":0,"ts":)" + at(kT + 2 * kHour) +
                "}]}");
  const auto minutes = json::parse(get("/api/stats/series?bucket_ms=1000"))["buckets"];
  ASSERT_EQ(minutes.size(), 3u);
  EXPECT_EQ(minutes[0]["ts"], kT);
  EXPECT_EQ(minutes[1]["ts"], kT + 60'000);
  EXPECT_EQ(minutes[1]["events_in"], 1);
  EXPECT_EQ(minutes[2]["ts"], kT + 2 * kHour);
  EXPECT_EQ(get("/api/stats/series?bucket_ms=0"), get("/api/stats/series?bucket_ms=60000"));
  EXPECT_EQ(get("/api/stats/series?from_ms=" + at(kT + 3 * kHour)), R"({"buckets":[]})");
}

TEST_F(MessageStats, RecentEventsAreNewestFirstAndNeverOfTheCurrentMillisecond) {
  // The clock stands at the millisecond of the last two rows: they are not returned yet.
  const auto now = json::parse(get("/api/events/recent?limit=3"));
  EXPECT_EQ(now["server_now_ms"], kT + 2 * kHour + 1999);
  ASSERT_EQ(now["rows"].size(), 3u);
  EXPECT_EQ(now["rows"][0]["ts"], kT + 2 * kHour + 1000);
  EXPECT_EQ(now["rows"][2]["ts"], kT + 5000);

  f_.clock.advance(1);
  const auto later = json::parse(
      get("/api/events/recent?after_ms=" + at(now["server_now_ms"].get<std::int64_t>())));
  ASSERT_EQ(later["rows"].size(), 2u);
  // Equal times: the later-stored row first.
  EXPECT_EQ(later["rows"][0]["direction"], "in");
  EXPECT_EQ(later["rows"][1]["direction"], "out");

  const auto sent = get("/api/events/recent?correlation_id=c1");
  EXPECT_EQ(sent, R"({"rows":[{"app":"echo","audit_id":null,"bot_id":"b1","correlation_id":"c1",)"
                  R"("detail":null,"direction":"out","scene":"group","status":"sent",)"
                  R"("target":"G1","ts":)" +
                      at(kT + 2000) + R"(}],"server_now_ms":)" + at(kT + 2 * kHour + 2000) + "}");
  EXPECT_EQ(json::parse(get("/api/events/recent?direction=IN"))["rows"].size(), 0u);
  EXPECT_EQ(json::parse(get("/api/events/recent?direction=in&bot_id=b1"))["rows"].size(), 2u);
  EXPECT_EQ(json::parse(get("/api/events/recent?app=echo&scene=group&audit_id=a1"))["rows"].size(),
            1u);
  EXPECT_EQ(json::parse(get("/api/events/recent?app=&scene=&limit=200"))["rows"].size(), 9u);
}

// A clock that stands still, except at the one reading made on the thread armed for it: that
// reading gets the time, the clock moves on by 1 ms and `at_reading` runs before the reading
// returns, at the very moment a row is stamped.
class StampingClock final : public core::Clock {
 public:
  explicit StampingClock(std::int64_t start_ms) : ms_(start_ms) {}
  std::int64_t now_ms() const override {
    const std::int64_t now = ms_.load();
    if (std::this_thread::get_id() == armed_ && !fired_.exchange(true)) {
      ms_.store(now + 1);
      at_reading_();
    }
    return now;
  }
  void arm(std::function<void()> hook) {
    at_reading_ = std::move(hook);
    armed_ = std::this_thread::get_id();
  }

 private:
  mutable std::atomic<std::int64_t> ms_;
  std::atomic<std::thread::id> armed_{};
  mutable std::atomic<bool> fired_{false};
  std::function<void()> at_reading_;
};

// A poll that runs while a row is being stamped either returns that row, or says so by a
// server_now_ms before its stamp: the next poll with after_ms = server_now_ms returns it. So
// the row comes back exactly once, whichever way it is written.
TEST(RecentEventsPolling, ARowStampedDuringAPollIsReturnedByItOrByTheNext) {
  struct Case {
    const char* label;
    store::MessageLogEntry entry;
  };
  const Case cases[] = {
      {"a plain row (row journal)",
       {.bot_id = "b1", .scene = "group", .target = "G1", .direction = "in", .status = "received"}},
      {"an outbound row held for the content audit (a write transaction)",
       {.bot_id = "b1",
        .scene = "group",
        .target = "G1",
        .app = "echo",
        .audit_id = "A1",
        .direction = "out",
        .status = "pending"}},
  };
  constexpr std::int64_t kStamp = 1'700'000'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir dir;
    StampingClock clock(kStamp);
    auto opened = store::open_store(dir.path() / "velkor.db", clock);
    ASSERT_TRUE(opened) << opened.error().to_string();
    store::Store& store = **opened;

    std::optional<test::Contender<std::expected<json, std::string>>> poll;
    const pid_t stamping = test::this_thread_tid();  // holds the lock the row is stamped under
    clock.arm([&] {
      poll.emplace([&] { return query_recent_events(store, RecentEventsQuery{}); });
      EXPECT_TRUE(poll->ended_or_waiting_for(stamping))
          << "the poll neither ended nor waited for the stamping";
    });
    ASSERT_TRUE(store::record_message(store, c.entry));
    ASSERT_TRUE(poll.has_value()) << "the row was not stamped by the armed thread";
    const auto first = poll->get();
    ASSERT_TRUE(first) << first.error();

    RecentEventsQuery next;
    next.after_ms = (*first)["server_now_ms"].get<std::int64_t>();
    const auto second = query_recent_events(store, next);
    ASSERT_TRUE(second) << second.error();
    std::vector<std::int64_t> seen;
    for (const auto* reply : {&*first, &*second}) {
      for (const auto& row : (*reply)["rows"]) seen.push_back(row["ts"].get<std::int64_t>());
    }
    EXPECT_EQ(seen, std::vector<std::int64_t>{kStamp})
        << "first poll: " << first->dump() << ", second: " << second->dump();
  }
}

TEST_F(MessageStats, AStoreFailureIsTheErrorTextOfTheRequest) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((f_.dir.path() / "velkor.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "DROP TABLE message_log", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  for (const char* path : {"/api/stats", "/api/stats/series", "/api/events/recent"}) {
    const auto answer = f_.request("GET", path);
    ASSERT_FALSE(answer) << path;
    EXPECT_TRUE(answer.error().starts_with("存储错误: ")) << answer.error();
    EXPECT_NE(answer.error().find("message_log"), std::string::npos) << answer.error();
  }
}

}  // namespace
}  // namespace velkor::admin
