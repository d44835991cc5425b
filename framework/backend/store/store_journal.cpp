#include "store/store_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/errno_text.h"
#include "core/fs.h"
#include "core/log.h"
#include "store/message_log.h"
#include "store/row_journal.h"
#include "store/statement_cache.h"
#include "store/try.h"

namespace velkor::store {
namespace {

// Journalled rows gather this long before the store's thread inserts them (a read of the log
// inserts them at once), or until this many are waiting.
constexpr std::chrono::milliseconds kApplyDelay{100};
constexpr std::size_t kApplyBatchRows = 1024;
// A batch runs for milliseconds of CPU time (some 14 µs a row); a thread of the event path woken
// meanwhile on the same CPU would wait for all of it, the scheduler letting a running thread
// finish its time slice first. Every this many rows the inserting thread offers the CPU to
// whatever waits for it, so that such a wait stays a fraction of a millisecond.
constexpr std::size_t kApplyYieldRows = 16;
// After a failed insert (a full database) the rows are tried again this often.
constexpr std::chrono::milliseconds kApplyRetry{250};
// A journal file this long is left for a new one at the next batch, and removed once its rows
// are in the table for good.
constexpr std::uint64_t kJournalFileBytes = 4u << 20;
// The most names taken by something else that one append passes over.
constexpr int kJournalNamesPassedOver = 8;

// Writes all of `bytes` at the end of `fd`; 0 or the error.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The content of the journal file at `path` when it is a regular file of this process's user,
// opened without following a link at its name (core::read_own_file); none for anything else,
// which is left where it is, unread, with a warning naming it and its owner. The errno of open,
// fstat or read.
std::expected<std::optional<std::string>, int> read_own_journal_file(
    const std::filesystem::path& path) {
  auto bytes = core::read_own_file(path);
  if (bytes) return std::move(*bytes);
  const std::error_code error = bytes.error();
  if (error == std::errc::too_many_symbolic_link_levels) {
    log::warn("velkor_store", "消息日志暂存文件是符号链接，已跳过", {{"path", path.string()}});
    return std::nullopt;
  }
  if (error == std::errc::invalid_argument || error == std::errc::operation_not_permitted) {
    struct stat info {};
    (void)::lstat(path.c_str(), &info);
    log::warn("velkor_store",
              error == std::errc::invalid_argument ? "消息日志暂存文件不是普通文件，已跳过"
                                                   : "消息日志暂存文件属于其他用户，已跳过",
              {{"path", path.string()}, {"owner", info.st_uid}});
    return std::nullopt;
  }
  return std::unexpected(error.value());
}

// A journal file's name taken by something else, passed over for the next number.
void log_name_passed_over(const StoreError& error) {
  log::error("velkor_store", "消息日志暂存文件无法创建，改用下一个编号",
             {{"error", error.to_string()}});
}

// Forces the entries of `dir` to disk (a new journal file's name among them).
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<std::shared_ptr<Store::JournalFile>, StoreError> Store::start_journal_file(
    const std::filesystem::path& db_path, std::uint64_t n) {
  const auto path = journal_file_path(db_path, n);
  const auto opened = core::open_own_file_for_append(path);
  if (!opened) {
    return std::unexpected(StoreError::sqlite(
        fmt::format("无法创建消息日志暂存文件 {}: {}", path.string(), opened.error())));
  }
  const int fd = *opened;
  auto file = std::make_shared<JournalFile>(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    file->size = static_cast<std::uint64_t>(st.st_size);
    file->synced = file->size;
  }
  sync_directory(path.parent_path());
  return file;
}

std::expected<void, StoreError> Store::append_log_row(const LogRowView& row) {
  LogRowView stamped = row;
  Journal& journal = *journal_;
  bool wake_applier = false;
  bool first_unsynced = false;
  // What the log is told once the journal's lock is let go.
  std::vector<StoreError> names_passed_over;
  std::optional<std::uint64_t> failures_to_report;
  const auto appended = [&]() -> std::expected<void, StoreError> {
    std::lock_guard lock(journal.mutex);
    if (journal.closed) return std::unexpected(StoreError::closed());
    // Stamped under the lock that orders the appends (see log_now_ms).
    stamped.ts = clock_->now_ms();
    const auto failed = [&](const StoreError& error) {
      failures_to_report = journal.failure_log.note(stamped.ts);
      return std::unexpected(StoreError::journal(error.message));
    };
    if (!journal.active || journal.active->broken) {
      // A name taken by something else (a folder, another account's file) is passed over for
      // the next number, once; the row fails when no name is free or the file cannot be made.
      auto file = start_journal_file(journal.db_path, journal.next_number);
      for (int passed = 0; !file && passed < kJournalNamesPassedOver; ++passed) {
        struct stat taken {};
        if (::lstat(journal_file_path(journal.db_path, journal.next_number).c_str(), &taken) != 0) {
          break;
        }
        names_passed_over.push_back(file.error());
        ++journal.next_number;
        file = start_journal_file(journal.db_path, journal.next_number);
      }
      if (!file) return failed(file.error());
      ++journal.next_number;
      if (journal.active) journal.retired.push_back(std::move(journal.active));
      journal.active = std::move(*file);
    }
    JournalFile& file = *journal.active;
    const std::int64_t id = journal.next_id;
    // The record is made in place at the end of the rows waiting for the table: written from
    // there, and inserted from there later.
    const std::size_t start = journal.pending.size();
    append_log_record(journal.pending, stamped);
    const std::size_t size = journal.pending.size() - start;
    seal_log_record(journal.pending.data() + start, size, id);
    if (const int error = write_all(file.fd, std::string_view(journal.pending).substr(start));
        error != 0) {
      journal.pending.resize(start);
      // A part written is taken back, so that the rows after it are read again; when that
      // fails too, the next row starts a new file.
      if (::ftruncate(file.fd, static_cast<off_t>(file.size)) != 0) file.broken = true;
      return failed(
          StoreError::sqlite(fmt::format("消息日志写入失败: {}", core::open_error_text(error))));
    }
    file.size += size;
    ++journal.next_id;
    ++journal.pending_rows;
    journal.appended.store(id, std::memory_order_release);
    // Once per batch: when the first row arrives and when a full batch waits.
    wake_applier = journal.pending_rows == 1 || journal.pending_rows == kApplyBatchRows;
    first_unsynced = !journal.unsynced;
    journal.unsynced = true;
    return {};
  }();
  for (const StoreError& error : names_passed_over) log_name_passed_over(error);
  if (!appended) {
    if (failures_to_report) {
      log::error("velkor_store", kJournalFailedText,
                 {{"error", appended.error().to_string()}, {"failed", *failures_to_report}});
    }
    return appended;
  }
  // The failures kept quiet are said once they stop.
  if (const auto failed = journal.failure_log.settle(stamped.ts)) {
    log::error("velkor_store", kJournalRecoveredText, {{"failed", *failed}});
  }
  if (wake_applier) journal.wake.notify_one();
  if (first_unsynced) note_journal_unsynced();
  return {};
}

std::expected<void, StoreError> Store::apply_journal_locked(bool journal_held) {
  Journal& journal = *journal_;
  std::unique_lock lock(journal.mutex, std::defer_lock);
  auto lock_journal = [&] {
    if (!journal_held) lock.lock();
  };
  auto unlock_journal = [&] {
    if (!journal_held) lock.unlock();
  };
  std::optional<StoreError> name_passed_over;
  lock_journal();
  if (!journal_held && journal.active && journal.active->size >= kJournalFileBytes) {
    // New rows go to a new file (started outside the lock: it syncs the directory); the long
    // one goes once the rows taken below are in the table.
    const std::uint64_t n = journal.next_number++;
    unlock_journal();
    auto fresh = start_journal_file(journal.db_path, n);
    // A name taken by something else is passed over, as an append does: the rows go on into
    // the long file, and the next batch tries the next number.
    struct stat taken {};
    if (!fresh && ::lstat(journal_file_path(journal.db_path, n).c_str(), &taken) == 0) {
      name_passed_over = fresh.error();
    }
    lock_journal();
    if (fresh) {
      if (journal.active) journal.retired.push_back(std::move(journal.active));
      journal.active = std::move(*fresh);
    }
  }
  std::string rows;
  rows.swap(journal.pending);
  const std::size_t row_count = std::exchange(journal.pending_rows, 0);
  // Every row of these files is journalled before the swap: in `rows` or in the table. (Under
  // the caller's journal lock none go: the disk sync before it would hold up every append.)
  std::vector<std::shared_ptr<JournalFile>> done;
  if (!journal_held) done = journal.retired;
  unlock_journal();
  if (name_passed_over) log_name_passed_over(*name_passed_over);
  if (rows.empty() && done.empty()) return {};

  if (!rows.empty()) {
    std::int64_t last_id = 0;
    auto inserted = [&]() -> std::expected<void, StoreError> {
      CommitSync sync(*this, false);
      Connection connection(db_, *clock_, cache_.get());
      auto tx = Transaction::begin(connection);
      if (!tx) return std::unexpected(tx.error());
      std::size_t done_rows = 0;
      // The records were made by this process (append_log_row, or read back and checked at
      // open): they need no second check. They go in by groups, whose texts stay in `rows`.
      std::array<LogRowView, kLogRowsPerInsert> group;
      std::size_t grouped = 0;
      std::string_view rest = rows;
      while (auto record = read_log_record(rest, false)) {
        group[grouped++] = record->row;
        last_id = record->row.id.value_or(last_id);
        rest.remove_prefix(record->size);
        if (grouped == group.size()) {
          VELKOR_STORE_TRY(insert_log_rows(connection, group));
          grouped = 0;
        }
        if (++done_rows % kApplyYieldRows == 0) std::this_thread::yield();
      }
      VELKOR_STORE_TRY(insert_log_rows(connection, std::span(group).first(grouped)));
      // Every record was read: the rows are not dropped on a fault in the buffer's layout.
      if (!rest.empty()) return std::unexpected(StoreError::sqlite("消息日志暂存记录损坏"));
      return tx->commit();
    }();
    if (!inserted) {
      lock_journal();
      journal.pending.insert(0, rows);
      journal.pending_rows += row_count;
      unlock_journal();
      if (!journal_failing_) {
        journal_failing_ = true;
        log::warn("velkor_store", "消息日志记录暂存在日志文件中，写入数据库失败，稍后重试",
                  {{"error", inserted.error().to_string()}});
      }
      return std::unexpected(inserted.error());
    }
    journal.applied.store(last_id, std::memory_order_release);
    if (journal_failing_) {
      journal_failing_ = false;
      log::info("velkor_store", "暂存的消息日志记录已写入数据库", {{"rows", row_count}});
    }
    // The buffer's room goes back for the next rows when none came meanwhile.
    rows.clear();
    lock_journal();
    if (journal.pending.empty() && journal.pending.capacity() < rows.capacity()) {
      journal.pending.swap(rows);
    }
    unlock_journal();
  }
  if (!done.empty()) {
    // The commit that holds their rows is on disk before the files go: a power loss could
    // otherwise lose rows older than the last sync period.
    sync_log_locked();
    lock_journal();
    std::erase_if(journal.retired, [&](const auto& file) {
      return std::find(done.begin(), done.end(), file) != done.end();
    });
    unlock_journal();
    for (const auto& file : done) (void)::unlink(file->path.c_str());
  }
  return {};
}

std::int64_t Store::log_now_ms() {
  std::lock_guard lock(journal_->mutex);
  return clock_->now_ms();
}

std::expected<void, StoreError> Store::apply_journalled_rows() {
  if (closed_) return std::unexpected(StoreError::closed());
  Journal& journal = *journal_;
  const std::int64_t wanted = journal.appended.load(std::memory_order_acquire);
  if (journal.applied.load(std::memory_order_acquire) >= wanted) return {};
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(StoreError::closed());
  // The store's thread may have inserted them while this one waited.
  if (journal.applied.load(std::memory_order_acquire) >= wanted) return {};
  // While inserts fail (a full database) only the store's thread tries again, now and then:
  // every read would try the whole backlog.
  if (journal_failing_) return std::unexpected(StoreError::sqlite("消息日志记录暂未写入数据库"));
  return apply_journal_locked(false);
}

Store::JournalHold::JournalHold(Store& store) : store_(store) {
  // Most rows go in while appends carry on; the few journalled meanwhile under the lock.
  auto first = store_.apply_journal_locked(false);
  store_.journal_->mutex.lock();
  if (!first) {
    error_ = first.error();
  } else if (!store_.journal_->pending.empty()) {
    if (auto rest = store_.apply_journal_locked(true); !rest) error_ = rest.error();
  }
}

Store::JournalHold::~JournalHold() {
  Journal& journal = *store_.journal_;
  journal.next_id = std::max(journal.next_id, store_.inserted_id_ + 1);
  journal.mutex.unlock();
}

void Store::apply_loop() {
  Journal& journal = *journal_;
  std::unique_lock lock(journal.mutex);
  for (;;) {
    journal.wake.wait(lock, [&] { return journal.stopping || !journal.pending.empty(); });
    if (journal.stopping) return;
    // Rows gather for a while: one transaction holds all of them.
    journal.wake.wait_for(lock, kApplyDelay, [&] {
      return journal.stopping || journal.pending_rows >= kApplyBatchRows;
    });
    if (journal.stopping) return;
    lock.unlock();
    bool applied = false;
    {
      std::lock_guard store_lock(mutex_);
      applied = apply_journal_locked(false).has_value();
    }
    lock.lock();
    if (!applied) journal.wake.wait_for(lock, kApplyRetry, [&] { return journal.stopping; });
  }
}

void Store::sync_journal() {
  Journal& journal = *journal_;
  std::vector<std::pair<std::shared_ptr<JournalFile>, std::uint64_t>> files;
  {
    std::lock_guard lock(journal.mutex);
    journal.unsynced = false;
    auto note = [&](const std::shared_ptr<JournalFile>& file) {
      if (file && file->fd >= 0 && file->size > file->synced) files.emplace_back(file, file->size);
    };
    for (const auto& file : journal.retired) note(file);
    note(journal.active);
  }
  for (const auto& [file, size] : files) {
    if (::fdatasync(file->fd) != 0) continue;
    std::lock_guard lock(journal.mutex);
    file->synced = std::max(file->synced, size);
  }
}

void Store::close_journal() {
  std::lock_guard lock(mutex_);
  {
    std::lock_guard journal_lock(journal_->mutex);
    if (journal_->active) journal_->retired.push_back(std::move(journal_->active));
  }
  // Every row journalled is in `pending` now (nothing is appended any more): inserted, its
  // files go. What cannot be inserted now stays for the next open, on disk.
  if (!apply_journal_locked(false)) sync_journal();
}

std::expected<std::unique_ptr<Store::Journal>, StoreError> Store::load_journal(
    sqlite3* db, const std::filesystem::path& path, const core::Clock& clock) {
  Connection connection(db, clock);
  // Rows are inserted in id order and the AUTOINCREMENT sequence is committed with them: a
  // journalled row whose id the sequence has reached is in the table already (or was pruned
  // since), and is not inserted again.
  auto stmt = connection.prepare(
      "SELECT MAX(COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'message_log'), 0), "
      "COALESCE((SELECT MAX(id) FROM message_log), 0))");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  auto reached = stmt->column_int64(0);
  if (!reached) return std::unexpected(reached.error());

  auto journal = std::make_unique<Journal>();
  journal->db_path = path;
  std::int64_t last = *reached;
  for (const JournalFileName& name : list_journal_files(path)) {
    // The name is not reused whatever stands there.
    journal->next_number = std::max(journal->next_number, name.number + 1);
    // A file read in part would be removed with the rows it was not read for: the store does
    // not open until it can be read whole.
    const auto bytes = read_own_journal_file(name.path);
    if (!bytes) {
      return std::unexpected(StoreError::sqlite(fmt::format(
          "读取消息日志暂存文件失败: {}", core::errno_text(name.path.string(), bytes.error()))));
    }
    if (!*bytes) continue;
    // A torn last record (a crash during its write) is where reading stops. A checked record
    // waits for the table as it stands in the file, sealed with its id.
    std::string_view rest = **bytes;
    while (auto record = read_log_record(rest, true)) {
      const std::string_view whole = rest.substr(0, record->size);
      rest.remove_prefix(record->size);
      const std::int64_t id = record->row.id.value_or(0);
      if (id <= last) continue;
      last = id;
      journal->pending.append(whole);
      ++journal->pending_rows;
    }
    journal->retired.push_back(std::make_shared<JournalFile>(-1, name.path));
  }
  journal->next_id = last + 1;
  journal->appended.store(last);
  journal->applied.store(*reached);
  return journal;
}

}  // namespace velkor::store
