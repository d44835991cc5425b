// The read-only connections: a read sees every write that returned before it began, from any
// thread, and readers wait neither for the writer nor for each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "testing/store_test_support.h"

namespace velkor::store {
namespace {

using test::TempDir;

std::expected<void, StoreError> put(Store& store, const std::string& key, std::int64_t value) {
  return store.with_connection([&](Connection& db) -> std::expected<void, StoreError> {
    auto stmt = db.prepare_cached(
        "INSERT INTO app_kv(namespace,key,value) VALUES('t',?1,?2) "
        "ON CONFLICT(namespace,key) DO UPDATE SET value=excluded.value");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind_text(1, key); !r) return r;
    const std::string text = std::to_string(value);
    if (auto r = stmt->bind_blob(2, {reinterpret_cast<const std::uint8_t*>(text.data()),
                                     text.size()});
        !r) {
      return r;
    }
    return stmt->run();
  });
}

// The value read back on a reader connection; -1 when missing, -2 on an error.
std::int64_t read(Store& store, const std::string& key) {
  return store.with_read_connection([&](Connection& db) -> std::int64_t {
    auto stmt = db.prepare_cached("SELECT value FROM app_kv WHERE namespace='t' AND key=?1");
    if (!stmt || !stmt->bind_text(1, key)) return -2;
    auto row = stmt->step();
    if (!row) return -2;
    if (!*row) return -1;
    auto value = stmt->column_blob(0);
    if (!value) return -2;
    return std::stoll(std::string(value->begin(), value->end()));
  });
}

class ReadConnections : public test::StoreTest {};

TEST_F(ReadConnections, EveryThreadReadsItsOwnWritesAndEveryWriteThatReturnedBefore) {
  constexpr int kThreads = 12;  // more than kReadConnections: some readers wait for a turn
  constexpr std::int64_t kRounds = 50;
  // One writer counts up a shared key and publishes each value once its write has returned;
  // a read that begins afterwards must see that value or a later one.
  std::atomic<std::int64_t> published{0};
  std::atomic<bool> failed{false};
  auto counter = std::async(std::launch::async, [&] {
    for (std::int64_t n = 1; n <= kRounds && !failed; ++n) {
      if (!put(*store_, "shared", n)) return false;
      published.store(n);
    }
    return true;
  });
  std::vector<std::future<std::string>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::async(std::launch::async, [&, t]() -> std::string {
      const std::string own = "own" + std::to_string(t);
      for (std::int64_t n = 1; n <= kRounds; ++n) {
        if (!put(*store_, own, n)) return "write failed";
        if (const auto got = read(*store_, own); got != n) {
          failed = true;
          return own + ": wrote " + std::to_string(n) + ", read " + std::to_string(got);
        }
        const auto before = published.load();
        if (const auto got = read(*store_, "shared"); got < before && !(before == 0 && got == -1)) {
          failed = true;
          return "shared: " + std::to_string(before) + " had returned, read " +
                 std::to_string(got);
        }
      }
      return "";
    }));
  }
  for (auto& thread : threads) EXPECT_EQ(thread.get(), "");
  EXPECT_TRUE(counter.get());
  EXPECT_EQ(read(*store_, "shared"), kRounds);
}

TEST_F(ReadConnections, ReadersWaitNeitherForTheWriterNorForEachOther) {
  ASSERT_TRUE(put(*store_, "k", 1));
  // The writer is held inside a write transaction, and every reader connection is held inside
  // a read of its own with its snapshot open.
  std::latch writing(1);
  std::latch release(1);
  auto writer = std::async(std::launch::async, [&] {
    return store_->with_connection([&](Connection& db) {
      const bool began = db.exec("BEGIN IMMEDIATE").has_value() &&
                         db.exec("UPDATE app_kv SET value=CAST('2' AS BLOB) WHERE key='k'").has_value();
      writing.count_down();
      release.wait();
      return began && db.exec("COMMIT").has_value();
    });
  });
  writing.wait();
  std::latch reading(kReadConnections);
  std::vector<std::future<std::int64_t>> readers;
  for (int i = 0; i < kReadConnections; ++i) {
    readers.push_back(std::async(std::launch::async, [&] {
      return store_->with_read_connection([&](Connection& db) -> std::int64_t {
        auto stmt = db.prepare("SELECT value FROM app_kv WHERE key='k'");
        const bool stepped = stmt && stmt->step().value_or(false);
        reading.count_down();
        reading.wait();  // every reader holds its connection at once
        if (!stepped) return -2;
        auto value = stmt->column_blob(0);
        return value ? std::stoll(std::string(value->begin(), value->end())) : -2;
      });
    }));
  }
  // All of them got a connection and read while the write was open: they saw the value before.
  for (auto& reader : readers) {
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "a reader waited for the writer or for another reader";
    EXPECT_EQ(reader.get(), 1);
  }
  release.count_down();
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(read(*store_, "k"), 2);
}

TEST_F(ReadConnections, AReaderBeyondThePoolGetsTheFirstConnectionGivenBack) {
  std::latch holding(kReadConnections);
  std::latch release(1);
  std::vector<std::future<void>> holders;
  for (int i = 0; i < kReadConnections; ++i) {
    holders.push_back(std::async(std::launch::async, [&] {
      store_->with_read_connection([&](Connection&) {
        holding.count_down();
        release.wait();
      });
    }));
  }
  holding.wait();
  ASSERT_TRUE(put(*store_, "k", 7));
  auto extra = std::async(std::launch::async, [&] { return read(*store_, "k"); });
  release.count_down();
  ASSERT_EQ(extra.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(extra.get(), 7);
  for (auto& holder : holders) holder.get();
}

}  // namespace
}  // namespace velkor::store
