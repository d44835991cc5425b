#include "store/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/errno_text.h"
#include "core/log.h"
#include "core/utf8.h"
#include "os/own_entry.h"
#include "store/checked_open.h"
#include "store/message_counts.h"
#include "store/migrations.h"
#include "store/statement_cache.h"
#include "store/store_journal.h"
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

// SQLite's text for a failed open, with the reason when no file descriptor was left (SQLite
// itself says only "unable to open database file").
std::string open_failure_text(sqlite3* db, int rc) {
  if (db == nullptr) return sqlite3_errstr(rc);
  std::string text = sqlite3_errmsg(db);
  const int error = sqlite3_system_errno(db);
  if (core::out_of_descriptors(error)) text += ": " + core::open_error_text(error);
  return text;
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

// A connection to `uri` with `access` (read-only, read-write, or read-write and create), one
// thread at a time, with extended result codes.
std::expected<std::unique_ptr<sqlite3, CloseDb>, StoreError> open_connection(const std::string& uri,
                                                                             int access) {
  // Nothing reads SQLite's memory statistics; kept, they cost a global mutex around every
  // allocation and free it makes (some 25 of each per message-log row). Only possible before
  // SQLite's first use in the process: refused (and left on) otherwise.
  static std::once_flag no_memory_statistics;
  std::call_once(no_memory_statistics, [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    check_every_open();
  });
  sqlite3* raw = nullptr;
  // No link in the database's path is followed (checked_open refuses one at a file's name).
  const int flags =
      access | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(uri.c_str(), &raw, flags, nullptr);
  std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(StoreError::sqlite(open_failure_text(db.get(), rc)));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  return db;
}

// A connection beside the writing one, on the same file: read-only for the queries, read-write
// for the background checkpoints (which write only the database file, never a row).
std::expected<sqlite3*, StoreError> open_side_connection(const std::string& uri, bool read_only) {
  auto opened = open_connection(uri, read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::unique_ptr<sqlite3, CloseDb> db = std::move(*opened);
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
// kReadConnections; beyond that a reader waits for one to come back. Closed once every reader
// is back; none is handed out afterwards.
class Store::ReaderPool {
 public:
  ReaderPool(std::string uri, sqlite3* first) : uri_(std::move(uri)) {
    all_.push_back(std::make_unique<Reader>(first, std::make_unique<StatementCache>()));
    idle_.push_back(all_.back().get());
  }
  ~ReaderPool() { close_readers(); }
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // A free reader; null once the pool is closed (or closing).
  Reader* acquire() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (closed_) return nullptr;
      if (!idle_.empty()) {
        Reader* reader = idle_.back();
        idle_.pop_back();
        return reader;
      }
      if (opened_ < kReadConnections) break;
      returned_.wait(lock);
    }
    // Opening takes a while: another reader may come back or open meanwhile.
    ++opened_;
    lock.unlock();
    auto db = open_side_connection(uri_, true);
    lock.lock();
    if (!db || closed_) {
      --opened_;
      if (db) sqlite3_close_v2(*db);
      if (closed_) {
        returned_.notify_all();  // the close waits for this opening to end
        return nullptr;
      }
      // Readers already open serve all the same; the next overlap tries again.
      returned_.wait(lock, [&] { return !idle_.empty() || closed_; });
      if (closed_) return nullptr;
      Reader* reader = idle_.back();
      idle_.pop_back();
      return reader;
    }
    all_.push_back(std::make_unique<Reader>(*db, std::make_unique<StatementCache>()));
    return all_.back().get();
  }

  void release(Reader& reader) {
    bool closing = false;
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(&reader);
      closing = closed_;
    }
    // A close waits on the same condition as the readers.
    if (closing) {
      returned_.notify_all();
    } else {
      returned_.notify_one();
    }
  }

  // Hands out no reader from here on, waits for those in use (and being opened), and closes
  // every connection.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    returned_.notify_all();
    returned_.wait(lock, [&] { return idle_.size() == static_cast<std::size_t>(opened_); });
    close_readers();
  }

 private:
  void close_readers() {
    for (auto& reader : all_) {
      reader->cache.reset();
      sqlite3_close_v2(std::exchange(reader->db, nullptr));
    }
  }

  const std::string uri_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Reader>> all_;  // under mutex_
  std::vector<Reader*> idle_;                 // under mutex_
  int opened_ = 1;                            // under mutex_: open or being opened
  bool closed_ = false;                       // under mutex_
};

Store::ReaderLease::ReaderLease(Store& store) : pool_(*store.readers_), reader_(pool_.acquire()) {}

Store::ReaderLease::~ReaderLease() {
  if (reader_ != nullptr) pool_.release(*reader_);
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
  sqlite3_busy_handler(db_, &Store::on_busy, this);
  sqlite3_wal_hook(db_, &Store::on_commit, this);
  sqlite3_update_hook(db_, &Store::on_update, this);
  syncer_->thread = std::thread([this] { sync_loop(); });
  journal_->applier = std::thread([this] { apply_loop(); });
  pthread_setname_np(journal_->applier.native_handle(), "velkor-msglog");
}

Store::~Store() { close(); }

void Store::close() {
  std::lock_guard closing(close_mutex_);
  close_until(std::chrono::steady_clock::now() + kCloseLockWait);
}

bool Store::close_within(std::chrono::steady_clock::duration wait) {
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = now + wait;
  std::unique_lock closing(close_mutex_, std::defer_lock);
  if (!closing.try_lock()) {
    // A close under way on another thread stops waiting for the database's locks now, so that
    // it ends, and says what it left, within this wait.
    end_lock_waits_by(now);
    if (!closing.try_lock_until(deadline)) {
      log::warn("velkor_store",
                "关闭数据库未在时限内结束，消息日志暂存文件与未清空的预写日志（WAL）可能留在数据库"
                "文件旁，下次打开时恢复",
                {{"wait_ms", std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()}});
      return false;
    }
  }
  close_until(deadline);
  return true;
}

void Store::end_lock_waits_by(std::chrono::steady_clock::time_point end) {
  auto current = lock_wait_end_.load();
  const auto wanted = end.time_since_epoch().count();
  while (wanted < current && !lock_wait_end_.compare_exchange_weak(current, wanted)) {
  }
}

void Store::close_until(std::chrono::steady_clock::time_point deadline) {
  if (shut_) return;
  // A use in progress waiting for another connection's lock stops waiting at the deadline (or
  // earlier, when close_within asked for it), so that the close does not wait for it longer.
  end_lock_waits_by(deadline);
  // From here on nothing is journalled and no use of the writing connection starts; one in
  // progress has ended.
  {
    std::scoped_lock lock(mutex_, journal_->mutex);
    closed_ = true;
    journal_->closed = true;
    journal_->stopping = true;
  }
  // The failed appends the log has not counted yet (nothing is appended any more).
  if (const auto failed = journal_->failure_log.flush()) {
    log::error("velkor_store", kJournalClosedText, {{"failed", *failed}});
  }
  journal_->wake.notify_one();
  journal_->applier.join();
  close_journal();
  std::size_t journalled = 0;
  {
    std::lock_guard lock(journal_->mutex);
    journalled = journal_->pending_rows;
  }
  {
    std::lock_guard lock(syncer_->mutex);
    syncer_->stopping = true;
  }
  syncer_->wake.notify_one();
  syncer_->thread.join();
  readers_->close();
  bool log_emptied = false;
  int log_frames = -1;
  int copied_frames = -1;
  {
    std::lock_guard lock(mutex_);
    if (unsynced_) sync_log_locked();
    cache_.reset();
    sqlite3_close_v2(std::exchange(sync_db_, nullptr));
    // The log is copied into the database file and emptied (the close of the last connection
    // removes it then); another process reading the file meanwhile is not waited for.
    sqlite3_busy_timeout(db_, 0);
    log_emptied = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, &log_frames,
                                            &copied_frames) == SQLITE_OK;
    sqlite3_close_v2(std::exchange(db_, nullptr));
  }
  shut_ = true;
  if (journalled == 0 && log_emptied) return;
  // Said before the log closes: the next open recovers what is left, but until then the
  // database file alone lacks it.
  std::vector<std::string> left;
  if (journalled > 0) left.push_back(fmt::format("消息日志暂存文件中的 {} 条记录", journalled));
  if (!log_emptied) left.push_back("未清空的预写日志（WAL）");
  const std::string text =
      fmt::format("关闭数据库时留下了{}，下次打开时恢复", fmt::join(left, "、"));
  // SQLite gives -1 for both when the checkpoint did not run (another connection held the
  // locks): how much of the log it left is not known then, and not said.
  if (log_frames < 0 || copied_frames < 0) {
    log::warn("velkor_store", text,
              {{"journalled_rows", journalled}, {"wal_emptied", log_emptied}});
    return;
  }
  log::warn("velkor_store", text,
            {{"journalled_rows", journalled},
             {"wal_emptied", log_emptied},
             {"wal_frames_not_copied", log_frames - copied_frames}});
}

int Store::on_busy(void* store, int count) {
  // SQLite's own busy timeout waits these steps, then 100 ms at a time.
  static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kSteadyStep = 100;
  constexpr int kBusyWaitMs = 5000;
  constexpr int kStepCount = static_cast<int>(std::size(kSteps));
  int waited = 0;
  for (int i = 0; i < std::min(count, kStepCount); ++i) waited += kSteps[i];
  if (count > kStepCount) waited += (count - kStepCount) * kSteadyStep;
  int step = count < kStepCount ? kSteps[count] : kSteadyStep;
  step = std::min(step, kBusyWaitMs - waited);
  const auto end = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(static_cast<Store*>(store)->lock_wait_end_.load()));
  const auto now = std::chrono::steady_clock::now();
  if (step <= 0 || now >= end) return 0;
  std::this_thread::sleep_for(
      std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(step), end - now));
  return 1;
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
    if (syncer_->stopping) return;  // close syncs what is left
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

std::expected<std::shared_ptr<Store>, StoreError> open_store(const std::filesystem::path& path,
                                                             const core::Clock& clock) {
  const std::string& native = path.native();
  if (native.empty()) return std::unexpected(StoreError::sqlite("数据库路径为空"));
  if (native.find('\0') != std::string::npos || !core::is_valid_utf8(native)) {
    return std::unexpected(StoreError::sqlite("数据库路径不是有效的 UTF-8 文本"));
  }
  (void)take_refused_open();
  // SQLite refuses a link itself (SQLITE_OPEN_NOFOLLOW), with no word on why.
  if (struct stat named{}; ::lstat(native.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
    return std::unexpected(
        StoreError::sqlite(fmt::format("{}: {}: 是符号链接，不跟随", kNotOwnDatabaseText, native)));
  }
  auto opened_store = [&]() -> std::expected<std::shared_ptr<Store>, StoreError> {
    // A new database is made here, private to the user: SQLite gives its -wal and -shm files the
    // mode of the database file. An existing file is left as it is (a failure shows below).
    if (const int fd =
            ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        fd >= 0) {
      ::close(fd);
    }

    auto opened = open_connection(file_uri(native), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!opened) return std::unexpected(std::move(opened.error()));
    std::unique_ptr<sqlite3, CloseDb> db = std::move(*opened);
    // SQLite quietly falls back to read-only access when the file cannot be opened for writing;
    // every later write would fail.
    if (sqlite3_db_readonly(db.get(), "main") == 1) {
      return std::unexpected(StoreError::sqlite(std::string(kReadOnlyDatabaseText)));
    }

    VELKOR_STORE_TRY(configure_and_migrate(db.get(), clock));
    // A file whose header lets it be read only (a newer format, a damaged byte) shows as such once
    // it has been read.
    if (sqlite3_db_readonly(db.get(), "main") == 1) {
      return std::unexpected(StoreError::sqlite(std::string(kReadOnlyDatabaseText)));
    }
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
  }();
  // A file refused by checked_open says so, not only that SQLite could not open it.
  if (std::string refused = take_refused_open(); !opened_store && !refused.empty()) {
    return std::unexpected(
        StoreError::sqlite(fmt::format("{}: {}", kNotOwnDatabaseText, std::move(refused))));
  }
  return opened_store;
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
