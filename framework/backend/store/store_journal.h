// The row journal's state inside the store (see the top of store.h and row_journal.h): shared
// by store.cpp, which starts and stops the journal's thread, and store_journal.cpp, which
// appends, inserts, syncs and replays the journalled rows. Not for use outside the store.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "store/store.h"

namespace velkor::store {

// Failed appends are logged at most once in this period; the line counts those in between.
inline constexpr std::chrono::milliseconds kJournalFailureReportPeriod{60'000};
// The ERROR lines that count the rows the journal could not take (their field "failed"): as
// they fail, when appends go well again, and at the close; together they count every one.
inline constexpr char kJournalFailedText[] = "消息日志记录写入失败，消息未记入日志";
inline constexpr char kJournalRecoveredText[] =
    "消息日志记录已恢复写入，此前写入失败的消息未记入日志";
inline constexpr char kJournalClosedText[] = "关闭数据库前消息日志记录写入失败，消息未记入日志";

// One journal file; closed when the last reference goes.
struct Store::JournalFile {
  JournalFile(int fd, std::filesystem::path path) : fd(fd), path(std::move(path)) {}
  ~JournalFile() {
    if (fd >= 0) ::close(fd);
  }
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;

  const int fd;  // -1 for a file found at open (only read, then removed)
  const std::filesystem::path path;
  std::uint64_t size = 0;    // under Journal::mutex: the end of its last whole record
  std::uint64_t synced = 0;  // under Journal::mutex: forced to disk up to here
  bool broken = false;       // under Journal::mutex: a failed write could not be taken back
};

// The row journal (see the top of store.h).
struct Store::Journal {
  std::filesystem::path db_path;
  std::mutex mutex;                                   // the journal's lock
  std::condition_variable wake;                       // the store thread that inserts the rows
  std::shared_ptr<JournalFile> active;                // under mutex; none: start one
  std::vector<std::shared_ptr<JournalFile>> retired;  // under mutex: removed once applied
  // Under mutex: the records written but not yet in the table, in id order, as written.
  std::string pending;
  std::size_t pending_rows = 0;           // under mutex: the records in `pending`
  std::int64_t next_id = 1;               // under mutex
  std::uint64_t next_number = 1;          // under mutex: of the next file
  bool unsynced = false;                  // under mutex: written since the last sync
  bool stopping = false;                  // under mutex: the store's thread ends
  bool closed = false;                    // under mutex: the store is closed, nothing is appended
  std::atomic<std::int64_t> appended{0};  // the last id journalled
  std::atomic<std::int64_t> applied{0};   // every id journalled up to here is in the table
  std::thread applier;

  // The failures of appends (a journal file not started, a write refused): one line for them
  // per kJournalFailureReportPeriod at most, counting those kept quiet before it; those kept
  // quiet are said at the next append that goes well (at most once a period too) and at the
  // close.
  log::Throttle failure_log{kJournalFailureReportPeriod};
};

}  // namespace velkor::store
