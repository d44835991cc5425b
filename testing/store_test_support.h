// Helpers shared by the store's tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/message_log.h"
#include "store/store.h"
#include "testing/scoped.h"

namespace velkor::test {

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Runs a batch of SQL on `path` through a connection of its own (to build files in older
// layouts or to inspect them without the store).
inline void raw_exec(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The first column of `sql` as an integer, read from a copy of the database file `db` alone in
// the folder `scratch` (nothing beside it: no log, no journal); -1 when it cannot be read (a
// table still in the log only).
inline std::int64_t count_in_file_alone(const std::filesystem::path& db,
                                        const std::filesystem::path& scratch,
                                        const std::string& sql) {
  const auto copy = scratch / "alone.db";
  std::filesystem::remove(copy);
  std::filesystem::copy_file(db, copy);
  sqlite3* raw = nullptr;
  std::int64_t count = -1;
  if (sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      count = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(raw);
  return count;
}

// Another connection's hold of the write lock of the database file `db` (BEGIN IMMEDIATE), as
// another process would hold it, for as long as it lives: every other write waits for it.
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::filesystem::path& db) {
    if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return;
    sqlite3_busy_timeout(db_, 10000);
    char* error = nullptr;
    held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, &error) == SQLITE_OK;
    if (error != nullptr) error_ = error;
    sqlite3_free(error);
  }
  ~WriteLockHolder() { sqlite3_close_v2(db_); }  // the transaction ends unfinished
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;

  bool held() const { return held_; }
  const std::string& error() const { return error_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
  std::string error_;
};

// An inbound group message of bot "bot", its target the number `n`.
inline store::MessageLogEntry inbound(std::int64_t n) {
  return {.bot_id = "bot",
          .scene = "group",
          .target = std::to_string(n),
          .detail = "GROUP_AT_MESSAGE_CREATE",
          .direction = store::kDirectionIn,
          .status = store::kStatusReceived};
}

// A store on a new database file in a temporary folder, open for the length of each test.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_store(dir_.path() / "velkor.db");
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    store_ = *opened;
  }

  TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

// Holds the store's writing connection from a thread of its own, from construction until
// release() or the end of the scope: any use of it meanwhile (a settings write) waits there.
class WriterHold {
 public:
  explicit WriterHold(store::Store& store)
      : holder_([this, &store] {
          store.with_connection([this](store::Connection&) {
            holder_tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
            held_.count_down();
            release_.wait();
          });
        }) {
    held_.wait();
  }
  ~WriterHold() {
    release();
    holder_.join();
  }
  WriterHold(const WriterHold&) = delete;
  WriterHold& operator=(const WriterHold&) = delete;

  void release() {
    if (!released_) release_.count_down();
    released_ = true;
  }

  // The id of the thread that holds the store's locks.
  pid_t holder() const { return holder_tid_; }

 private:
  pid_t holder_tid_ = 0;  // set before `held_` counts down
  std::latch held_{1};
  std::latch release_{1};
  bool released_ = false;  // by the owning thread only
  std::thread holder_;     // last: started once the latches exist
};

// The first column of every row of `sql` as text (NULL as "NULL"), rows joined by "|".
inline std::string query_column(store::Store& store, const std::string& sql) {
  return store.with_connection([&](store::Connection& db) {
    std::string out;
    auto stmt = db.prepare(sql);
    if (!stmt) return "error: " + stmt.error().message;
    while (true) {
      auto row = stmt->step();
      if (!row) return "error: " + row.error().message;
      if (!*row) break;
      if (!out.empty()) out += "|";
      if (auto text = stmt->column_optional_text(0); text) {
        out += text->value_or("NULL");
      } else if (auto n = stmt->column_int64(0); n) {
        out += std::to_string(*n);
      } else {
        out += "?";
      }
    }
    return out;
  });
}

// For as long as it lives, no file of this process may grow (the limit of RLIMIT_FSIZE at 0,
// its signal ignored): a write that would extend a file fails with EFBIG, as one on a full disk
// fails with ENOSPC.
class NoFileMayGrow {
 public:
  NoFileMayGrow() {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit none = before_;
    none.rlim_cur = 0;
    active_ = ::setrlimit(RLIMIT_FSIZE, &none) == 0;
  }
  NoFileMayGrow(const NoFileMayGrow&) = delete;
  NoFileMayGrow& operator=(const NoFileMayGrow&) = delete;
  ~NoFileMayGrow() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, old_handler_);
  }
  bool active() const { return active_; }

 private:
  rlimit before_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool active_ = false;
};

}  // namespace velkor::test
