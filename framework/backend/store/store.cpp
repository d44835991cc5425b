#include "store/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "core/descriptors.h"
#include "core/log.h"
#include "core/utf8.h"
#include "store/message_counts.h"
#include "store/migrations.h"
#include "store/row_journal.h"
#include "store/statement_cache.h"
#include "store/try.h"

namespace velkor::store {
namespace {

// A "file:" URI naming exactly `path`: every byte that could start a URI parameter or escape
// is percent-encoded, so no path can switch on URI options such as mode=memory. An absolute
// path gets an empty authority ("file://" + path): after a bare "file:" a path beginning with
// "//" would have its first component read as a host name.
std::string file_uri(std::string_view path) {
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri.push_back(ch);
    } else {
      uri += fmt::format("%{:02X}", c);
    }
  }
  return uri;
}

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// The number of log frames after which the background thread copies the log back into the
// database file (SQLite's own automatic checkpoint, which our commit hook takes the place of,
// runs in the committing thread and syncs the disk there).
constexpr int kCheckpointFrames = 1000;
// When the log grows this long all the same (the background thread cannot keep up, or a long
// read holds the checkpoint back), the committing thread checkpoints itself.
constexpr int kInlineCheckpointFrames = 16 * kCheckpointFrames;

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

std::string errno_text(int error) { return core::open_error_text(error); }

// SQLite's text for a failed open, with the reason when no file descriptor was left (SQLite
// itself says only "unable to open database file").
std::string open_failure_text(sqlite3* db, int rc) {
  if (db == nullptr) return sqlite3_errstr(rc);
  std::string text = sqlite3_errmsg(db);
  const int error = sqlite3_system_errno(db);
  if (core::out_of_descriptors(error)) text += ": " + core::open_error_text(error);
  return text;
}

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

// Forces the entries of `dir` to disk (a new journal file's name among them).
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::expected<void, StoreError> run_pragma(Connection& connection, std::string_view sql) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->run();
}

// Forces the write-ahead log of `db` to disk. Only the log needs it: the database file itself
// is synced by every checkpoint.
void sync_wal(sqlite3* db) {
  sqlite3_file* wal = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK) return;
  if (wal != nullptr && wal->pMethods != nullptr)
    (void)wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL);
}

std::expected<void, StoreError> configure_and_migrate(sqlite3* db, const core::Clock& clock) {
  Connection connection(db, clock);
  // The busy timeout goes first: switching to WAL needs a lock, and a database that another
  // connection holds must be waited for, not failed at once.
  {
    auto busy = connection.prepare("PRAGMA busy_timeout = 5000");
    if (!busy) return std::unexpected(busy.error());
    VELKOR_STORE_TRY(busy->run());
  }
  {
    auto wal = connection.prepare("PRAGMA journal_mode = WAL");
    if (!wal) return std::unexpected(wal.error());
    VELKOR_STORE_TRY(wal->run());
  }
  // A commit is not forced to disk by SQLite itself: the store does it (see Store::CommitSync).
  VELKOR_STORE_TRY(run_pragma(connection, "PRAGMA synchronous = NORMAL"));
  auto version = read_user_version(connection);
  if (!version) return std::unexpected(version.error());
  VELKOR_STORE_TRY(migrate(connection, *version));
  // A database of a newer schema is left as it is.
  if (*version <= kSchemaVersion) {
    VELKOR_STORE_TRY(ensure_lookup_indexes(connection));
    VELKOR_STORE_TRY(ensure_message_counts(connection));
  }
  sync_wal(db);
  return {};
}

// A connection beside the writing one, on the same file: read-only for the queries, read-write
// for the background checkpoints (which write only the database file, never a row).
std::expected<sqlite3*, StoreError> open_side_connection(const std::string& uri, bool read_only) {
  sqlite3* raw = nullptr;
  const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, flags, nullptr);
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(StoreError::sqlite(open_failure_text(db.get(), rc)));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), 5000);
  // Opens the log file of the connection (a first read does), so that it can be synced.
  if (sqlite3_exec(db.get(), "PRAGMA user_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(StoreError::sqlite(sqlite3_errmsg(db.get())));
  }
  return db.release();
}

}  // namespace

std::string StoreError::to_string() const {
  if (kind == Kind::kValueTooLarge) return fmt::format("KV 值超限: {} 字节 > 1MB", bytes);
  return fmt::format("存储错误: {}", message);
}

// The read-only connections: opened one more at a time while every open one is in use, up to
// kReadConnections; beyond that a reader waits for one to come back.
class Store::ReaderPool {
 public:
  ReaderPool(std::string uri, sqlite3* first) : uri_(std::move(uri)) {
    all_.push_back(std::make_unique<Reader>(first, std::make_unique<StatementCache>()));
    idle_.push_back(all_.back().get());
  }
  ~ReaderPool() {
    for (auto& reader : all_) {
      reader->cache.reset();
      sqlite3_close_v2(reader->db);
    }
  }
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  Reader& acquire() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!idle_.empty()) {
        Reader* reader = idle_.back();
        idle_.pop_back();
        return *reader;
      }
      if (opened_ < kReadConnections) break;
      returned_.wait(lock);
    }
    // Opening takes a while: another reader may come back or open meanwhile.
    ++opened_;
    lock.unlock();
    auto db = open_side_connection(uri_, true);
    lock.lock();
    if (!db) {
      // Readers already open serve all the same; the next overlap tries again.
      --opened_;
      returned_.wait(lock, [&] { return !idle_.empty(); });
      Reader* reader = idle_.back();
      idle_.pop_back();
      return *reader;
    }
    all_.push_back(std::make_unique<Reader>(*db, std::make_unique<StatementCache>()));
    return *all_.back();
  }

  void release(Reader& reader) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(&reader);
    }
    returned_.notify_one();
  }

 private:
  const std::string uri_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Reader>> all_;  // under mutex_
  std::vector<Reader*> idle_;                 // under mutex_
  int opened_ = 1;                            // under mutex_: open or being opened
};

Store::ReaderLease::ReaderLease(Store& store)
    : pool_(*store.readers_), reader_(&pool_.acquire()) {}

Store::ReaderLease::~ReaderLease() { pool_.release(*reader_); }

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
  std::mutex mutex;                 // the journal's lock
  std::condition_variable wake;     // the store thread that inserts the rows
  std::shared_ptr<JournalFile> active;                // under mutex; none: start one
  std::vector<std::shared_ptr<JournalFile>> retired;  // under mutex: removed once applied
  // Under mutex: the records written but not yet in the table, in id order, as written.
  std::string pending;
  std::size_t pending_rows = 0;     // under mutex: the records in `pending`
  std::int64_t next_id = 1;         // under mutex
  std::uint64_t next_number = 1;    // under mutex: of the next file
  bool unsynced = false;            // under mutex: written since the last sync
  bool stopping = false;            // under mutex
  std::atomic<std::int64_t> appended{0};  // the last id journalled
  std::atomic<std::int64_t> applied{0};   // every id journalled up to here is in the table
  std::thread applier;
};

std::expected<std::shared_ptr<Store::JournalFile>, StoreError> Store::start_journal_file(
    const std::filesystem::path& db_path, std::uint64_t n) {
  const auto path = journal_file_path(db_path, n);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(StoreError::sqlite(
        fmt::format("无法创建消息日志文件 {}: {}", path.string(), errno_text(errno))));
  }
  auto file = std::make_shared<JournalFile>(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    file->size = static_cast<std::uint64_t>(st.st_size);
    file->synced = file->size;
  }
  sync_directory(path.parent_path());
  return file;
}

// The background thread that forces relaxed commits to disk.
struct Store::LogSyncer {
  std::mutex mutex;
  std::condition_variable wake;
  bool due = false;         // a relaxed commit waits to be synced
  bool checkpoint = false;  // the log has grown past kCheckpointFrames
  bool stopping = false;
  std::chrono::steady_clock::time_point first_unsynced{};
  std::thread thread;
};

Store::Store(sqlite3* db, std::unique_ptr<ReaderPool> readers, sqlite3* sync_db,
             std::unique_ptr<Journal> journal, const core::Clock& clock)
    : db_(db),
      cache_(std::make_unique<StatementCache>()),
      readers_(std::move(readers)),
      clock_(&clock),
      sync_db_(sync_db),
      syncer_(std::make_unique<LogSyncer>()),
      journal_(std::move(journal)) {
  sqlite3_wal_hook(db_, &Store::on_commit, this);
  sqlite3_update_hook(db_, &Store::on_update, this);
  syncer_->thread = std::thread([this] { sync_loop(); });
  journal_->applier = std::thread([this] { apply_loop(); });
  pthread_setname_np(journal_->applier.native_handle(), "velkor-msglog");
}

Store::~Store() {
  {
    std::lock_guard lock(journal_->mutex);
    journal_->stopping = true;
  }
  journal_->wake.notify_one();
  journal_->applier.join();
  close_journal();
  {
    std::lock_guard lock(syncer_->mutex);
    syncer_->stopping = true;
  }
  syncer_->wake.notify_one();
  syncer_->thread.join();
  {
    std::lock_guard lock(mutex_);
    if (unsynced_) sync_log_locked();
  }
  readers_.reset();
  cache_.reset();
  sqlite3_close_v2(sync_db_);
  sqlite3_close_v2(db_);
}

int Store::on_commit(void* store, sqlite3* db, const char* name, int frames) {
  auto* self = static_cast<Store*>(store);
  self->committed_ = true;
  self->wal_frames_ = frames;
  if (frames >= kInlineCheckpointFrames) (void)sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

void Store::on_update(void* store, int op, const char* /*db*/, const char* table, long long id) {
  if (op != SQLITE_INSERT || std::strcmp(table, "message_log") != 0) return;
  auto* self = static_cast<Store*>(store);
  self->inserted_id_ = std::max<std::int64_t>(self->inserted_id_, id);
}

Store::CommitSync::CommitSync(Store& store, bool strict) : store_(store), strict_(strict) {
  store_.committed_ = false;
}

Store::CommitSync::~CommitSync() {
  if (!store_.committed_) return;
  store_.committed_ = false;
  if (strict_) store_.sync_log_locked();
  const bool first_unsynced = !strict_ && !store_.unsynced_;
  const bool checkpoint = store_.wal_frames_ >= kCheckpointFrames;
  if (!first_unsynced && !checkpoint) return;
  if (first_unsynced) store_.unsynced_ = true;
  bool wake = false;
  {
    std::lock_guard lock(store_.syncer_->mutex);
    // A sync already due (for journalled rows) keeps its earlier deadline.
    if (first_unsynced && !store_.syncer_->due) {
      store_.syncer_->due = true;
      store_.syncer_->first_unsynced = std::chrono::steady_clock::now();
      wake = true;
    }
    if (checkpoint && !store_.syncer_->checkpoint) {
      store_.syncer_->checkpoint = true;
      wake = true;
    }
  }
  // At most once per sync period and once per checkpoint, not per commit.
  if (wake) store_.syncer_->wake.notify_one();
}

void Store::sync_log_locked() {
  sync_wal(db_);
  unsynced_ = false;
}

void Store::sync_loop() {
  std::unique_lock lock(syncer_->mutex);
  for (;;) {
    syncer_->wake.wait(lock,
                       [&] { return syncer_->due || syncer_->checkpoint || syncer_->stopping; });
    if (syncer_->stopping) return;  // the destructor syncs what is left
    if (!syncer_->checkpoint) {
      // Commits gather for a while: one sync covers all of them.
      const auto deadline = syncer_->first_unsynced + kLogSyncPeriod;
      syncer_->wake.wait_until(lock, deadline,
                               [&] { return syncer_->stopping || syncer_->checkpoint; });
      if (syncer_->stopping) return;
    }
    syncer_->due = false;
    syncer_->checkpoint = false;
    lock.unlock();
    {
      // Whatever is committed from here on waits for the next round.
      std::lock_guard store_lock(mutex_);
      unsynced_ = false;
    }
    // Neither blocks the writing connection: a passive checkpoint runs beside commits, and a
    // sync through this connection's own handle of the log file forces the whole file (the
    // checkpoint syncs only the part it copies).
    (void)sqlite3_wal_checkpoint_v2(sync_db_, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    sync_wal(sync_db_);
    sync_journal();
    lock.lock();
  }
}

void Store::note_journal_unsynced() {
  {
    std::lock_guard lock(syncer_->mutex);
    if (syncer_->due) return;  // the next sync covers the journal too
    syncer_->due = true;
    syncer_->first_unsynced = std::chrono::steady_clock::now();
  }
  syncer_->wake.notify_one();
}

std::expected<void, StoreError> Store::append_log_row(const LogRowView& row) {
  LogRowView stamped = row;
  Journal& journal = *journal_;
  bool wake_applier = false;
  bool first_unsynced = false;
  {
    std::lock_guard lock(journal.mutex);
    // Stamped under the lock that orders the appends (see log_now_ms).
    stamped.ts = clock_->now_ms();
    if (!journal.active || journal.active->broken) {
      auto file = start_journal_file(journal.db_path, journal.next_number);
      if (!file) return std::unexpected(file.error());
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
      return std::unexpected(StoreError::sqlite(fmt::format("消息日志写入失败: {}", errno_text(error))));
    }
    file.size += size;
    ++journal.next_id;
    ++journal.pending_rows;
    journal.appended.store(id, std::memory_order_release);
    // Once per batch: when the first row arrives and when a full batch waits.
    wake_applier = journal.pending_rows == 1 || journal.pending_rows == kApplyBatchRows;
    first_unsynced = !journal.unsynced;
    journal.unsynced = true;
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
  lock_journal();
  if (!journal_held && journal.active && journal.active->size >= kJournalFileBytes) {
    // New rows go to a new file (started outside the lock: it syncs the directory); the long
    // one goes once the rows taken below are in the table.
    const std::uint64_t n = journal.next_number++;
    unlock_journal();
    auto fresh = start_journal_file(journal.db_path, n);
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
      // open): they need no second check.
      std::string_view rest = rows;
      while (auto record = read_log_record(rest, false)) {
        VELKOR_STORE_TRY(insert_log_row(connection, record->row));
        last_id = record->row.id.value_or(last_id);
        rest.remove_prefix(record->size);
        if (++done_rows % kApplyYieldRows == 0) std::this_thread::yield();
      }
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
  Journal& journal = *journal_;
  const std::int64_t wanted = journal.appended.load(std::memory_order_acquire);
  if (journal.applied.load(std::memory_order_acquire) >= wanted) return {};
  std::lock_guard lock(mutex_);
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
  // What cannot be inserted now stays for the next open, on disk.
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
    std::ifstream in(name.path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A torn last record (a crash during its write) is where reading stops. A checked record
    // waits for the table as it stands in the file, sealed with its id.
    std::string_view rest = bytes;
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
    journal->next_number = std::max(journal->next_number, name.number + 1);
  }
  journal->next_id = last + 1;
  journal->appended.store(last);
  journal->applied.store(*reached);
  return journal;
}

std::expected<std::shared_ptr<Store>, StoreError> open_store(const std::filesystem::path& path,
                                                             const core::Clock& clock) {
  const std::string& native = path.native();
  if (native.empty()) return std::unexpected(StoreError::sqlite("数据库路径为空"));
  if (native.find('\0') != std::string::npos || !core::is_valid_utf8(native)) {
    return std::unexpected(StoreError::sqlite("数据库路径不是有效的 UTF-8 文本"));
  }

  // A new database is made here, private to the user: SQLite gives its -wal and -shm files the
  // mode of the database file. An existing file is left as it is (a failure shows below).
  if (const int fd =
          ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      fd >= 0) {
    ::close(fd);
  }

  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(file_uri(native).c_str(), &raw, flags, nullptr);
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(StoreError::sqlite(open_failure_text(db.get(), rc)));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // SQLite quietly falls back to read-only access when the file cannot be opened for writing;
  // every later write would fail.
  if (sqlite3_db_readonly(db.get(), "main") == 1) {
    return std::unexpected(StoreError::sqlite(std::string(kReadOnlyDatabaseText)));
  }

  VELKOR_STORE_TRY(configure_and_migrate(db.get(), clock));
  auto reader = open_side_connection(file_uri(native), true);
  if (!reader) return std::unexpected(reader.error());
  auto readers = std::make_unique<Store::ReaderPool>(file_uri(native), *reader);
  auto syncer = open_side_connection(file_uri(native), false);
  if (!syncer) return std::unexpected(syncer.error());
  auto journal = Store::load_journal(db.get(), path, clock);
  if (!journal) {
    sqlite3_close_v2(*syncer);
    return std::unexpected(journal.error());
  }
  std::shared_ptr<Store> store(
      new Store(db.release(), std::move(readers), *syncer, std::move(*journal), clock));
  // Rows journalled before a crash go into the table now (and the files they came from go);
  // when they cannot, they stay journalled and go in later.
  {
    std::lock_guard lock(store->mutex_);
    (void)store->apply_journal_locked(false);
  }
  return store;
}

std::expected<std::int64_t, StoreError> purge_expired_kv(Store& store) {
  return store.with_connection([](Connection& db) -> std::expected<std::int64_t, StoreError> {
    auto stmt = db.prepare("DELETE FROM app_kv WHERE expires_at IS NOT NULL AND expires_at <= ?1");
    if (!stmt) return std::unexpected(stmt.error());
    VELKOR_STORE_TRY(stmt->bind_int64(1, db.now_ms()));
    VELKOR_STORE_TRY(stmt->run());
    return db.changes();
  });
}

std::expected<bool, StoreError> delete_app_kv(Store& store, std::string_view ns,
                                              std::string_view key) {
  return store.with_connection([&](Connection& db) -> std::expected<bool, StoreError> {
    auto stmt = db.prepare("DELETE FROM app_kv WHERE namespace=?1 AND key=?2");
    if (!stmt) return std::unexpected(stmt.error());
    VELKOR_STORE_TRY(stmt->bind_text(1, ns));
    VELKOR_STORE_TRY(stmt->bind_text(2, key));
    VELKOR_STORE_TRY(stmt->run());
    return db.changes() > 0;
  });
}

}  // namespace velkor::store
