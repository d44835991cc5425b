// The embedded SQLite database, shared by every module: one writing connection behind one
// mutex, and a small pool of read-only connections for reads that need no write (key-value
// reads, the message-log queries), so that reads neither wait for the writer nor for each other
// and a long statistics read never holds up a write.
//
// Durability: every commit is forced to disk before it returns, except message-log writes
// (with_log_connection, append_log_row), which reach the operating system at once (a crash of
// the process loses none) and are forced to disk by a background thread within kLogSyncPeriod
// (a power loss may lose at most that last part of the message log).
//
// Plain message-log rows (append_log_row) go to a row journal beside the database with one
// write each and are inserted into message_log in batches by a thread of the store; every use
// of the writing connection, and apply_journalled_rows, first inserts the rows journalled
// before it, so a row appended and then read (from any thread) is seen. A journal file goes
// only once the commit holding its rows is forced to disk; open replays what is left (rows
// whose id the table's AUTOINCREMENT sequence has passed are in the table already).
//
// Closing (close, or the last reference going) inserts and removes the journal, forces the log
// to disk, copies it into the database file and closes every connection: the database file
// then holds every row alone. When another connection holds the database's locks past
// kCloseLockWait, what is left beside the file (rows in the journal, a log not emptied) stays
// for the next open, and the close says so in the log at WARN. A store may be closed while others
// still hold it (an app's request context, kept for the life of the process); their later calls get
// StoreError::closed().
//
//   auto store = open_store(dir / "velkor.db");
//   if (!store) return fail(store.error().to_string());
//   (*store)->with_connection([](Connection& db) -> std::expected<void, StoreError> { ... });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/clock.h"
#include "store/connection.h"
#include "store/store_error.h"

struct sqlite3;

namespace velkor::store {

class StatementCache;
struct LogRowView;

// The longest time a committed message-log row may wait before it is forced to disk.
inline constexpr std::chrono::milliseconds kLogSyncPeriod{500};

// How long a close waits in all for the database's locks held by another connection or
// process (the busy waits of uses of the writing connection in progress when it begins, and its
// own); any other use waits for them for up to 5 s.
inline constexpr std::chrono::milliseconds kCloseLockWait{2000};

// The most read-only connections a store opens (one at open, the others when readers overlap).
inline constexpr int kReadConnections = 8;

// One SQLite connection and the lock that serialises every use of it. Made by open_store
// and shared by std::shared_ptr; the connections close at close() or when the last reference
// goes.
//
// fn below returns a std::expected whose error is a StoreError: after close it does not run
// and the call returns StoreError::closed() at once. (A result that cannot hold a StoreError,
// as some tests' helpers return, is value-initialised then.)
class Store {
 public:
  // Closes the store (see close).
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the store for good, whatever still holds a reference: appends are refused from
  // here on, the store's threads stop, the journalled rows are inserted and their files
  // removed (rows that cannot be inserted are forced to disk and stay for the next open), the
  // log is forced to disk and copied into the database file, and every connection closes.
  // Takes the writing connection's lock and the journal's lock, and waits for the read-only
  // connections in use to come back: a call in progress on another thread ends first. Waits
  // for the database's locks held elsewhere for kCloseLockWait at most (calls in progress stop
  // waiting for them then too); what that leaves out of the database file is logged at WARN.
  // Every later call returns StoreError::closed() without waiting or touching the database
  // (log_now_ms and clock still answer). Idempotent and safe from any thread: a call while
  // another closes returns once that one is done. Not from inside fn of a with_ call.
  void close();
  // As close, waiting for the database's locks for `wait` at most. A close under way on another
  // thread stops waiting for them at once, and is waited for as long: false when it was still
  // running then (nothing done here but a WARN that the database file may lack what is left
  // beside it).
  bool close_within(std::chrono::steady_clock::duration wait);

  // Runs fn(Connection&) with the store lock held and returns what fn returns. The
  // Connection, and every Statement prepared on it, is valid only inside fn. The lock is
  // not reentrant: fn must not call another store operation.
  // Journalled message-log rows are inserted first (a failure to insert them is reported in
  // the log and leaves them journalled; fn runs all the same). After close: closed().
  template <class Fn>
  std::invoke_result_t<Fn, Connection&> with_connection(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (closed_) return closed_result<std::invoke_result_t<Fn, Connection&>>();
    CommitSync sync(*this, true);
    JournalHold hold(*this);
    Connection connection(db_, *clock_, cache_.get());
    return std::forward<Fn>(fn)(connection);
  }

  // As with_connection, for message-log writes: what fn commits is written to the file at once
  // but forced to disk only within kLogSyncPeriod (see the top of this file). When the rows
  // journalled before cannot be inserted, fn does not run and their error is returned (fn
  // returns a std::expected of StoreError). After close: closed().
  template <class Fn>
  std::invoke_result_t<Fn, Connection&> with_log_connection(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (closed_) return closed_result<std::invoke_result_t<Fn, Connection&>>();
    CommitSync sync(*this, false);
    JournalHold hold(*this);
    if (!hold.applied()) return std::unexpected(hold.error());
    Connection connection(db_, *clock_, cache_.get());
    return std::forward<Fn>(fn)(connection);
  }

  // Appends a plain message-log row to the row journal with one write, under the journal's own
  // lock (not the writing connection's): its id is the next of the table's, and its ts is the
  // clock's now, read under that lock. A journal file's name taken by something else (a folder,
  // another account's file) is passed over for the next number, with an ERROR naming it (so is
  // one a new file of the journal would take). A failed write (a full disk), or a file that
  // cannot be made, is logged as an ERROR, one line a minute at most, and returned as a
  // StoreError of Kind::kJournal; nothing of the row stays. The failures those lines have not
  // counted are said in an ERROR at the next append that goes well (at most one a minute) and
  // at the close: the lines' counts add up to the rows lost.
  // After close: closed(), and nothing is written.
  std::expected<void, StoreError> append_log_row(const LogRowView& row);

  // The clock's now for a read of the message log up to a time, read under the journal's lock.
  // Every message-log row is stamped under that lock and leaves it journalled or committed
  // (append_log_row; with_connection and with_log_connection hold it while fn runs), so a row
  // stamped at or before the returned time is seen by a read that calls apply_journalled_rows
  // after this call; a row stamped later carries this time or a later one (for a clock that
  // does not go back).
  std::int64_t log_now_ms();

  // Inserts the rows journalled before the call into message_log, for a read of the log that
  // must see them. Returns the insert's error (the rows stay journalled). After close:
  // closed().
  std::expected<void, StoreError> apply_journalled_rows();

  // Runs fn(Connection&) on a read-only connection taken from the pool for the call: the
  // writing connection and the other readers stay free meanwhile. fn sees every commit that
  // returned before the call began (from any thread); it must not write. Waits for a free
  // connection when all kReadConnections are in use. Not reentrant either. Message-log rows
  // still in the row journal are not in the table yet: a read of message_log calls
  // apply_journalled_rows first. After close: closed(); a call waiting for a free connection
  // when the store closes gets it too.
  template <class Fn>
  std::invoke_result_t<Fn, Connection&> with_read_connection(Fn&& fn) {
    ReaderLease lease(*this);
    if (!lease.held()) return closed_result<std::invoke_result_t<Fn, Connection&>>();
    Connection connection(lease.reader().db, *clock_, lease.reader().cache.get());
    return std::forward<Fn>(fn)(connection);
  }

  // The clock every stored time is read from.
  const core::Clock& clock() const { return *clock_; }

 private:
  friend std::expected<std::shared_ptr<Store>, StoreError> open_store(const std::filesystem::path&,
                                                                      const core::Clock&);
  class ReaderPool;
  struct Journal;
  struct JournalFile;
  Store(sqlite3* db, std::unique_ptr<ReaderPool> readers, sqlite3* sync_db,
        std::unique_ptr<Journal> journal, const core::Clock& clock);

  // Around a use of the writing connection: when it committed, forces the log to disk before
  // the use ends (strict) or leaves that to the background thread (relaxed). Made under mutex_.
  class CommitSync {
   public:
    CommitSync(Store& store, bool strict);
    ~CommitSync();
    CommitSync(const CommitSync&) = delete;
    CommitSync& operator=(const CommitSync&) = delete;

   private:
    Store& store_;
    bool strict_;
  };
  struct LogSyncer;
  // Around a use of the writing connection (made under mutex_): inserts the journalled rows,
  // then holds the journal's lock, so that a row fn inserts itself takes an id after them and
  // no row is journalled meanwhile; the ids go on after fn's when it ends.
  class JournalHold {
   public:
    explicit JournalHold(Store& store);
    ~JournalHold();
    JournalHold(const JournalHold&) = delete;
    JournalHold& operator=(const JournalHold&) = delete;
    bool applied() const { return !error_; }
    StoreError error() const { return error_.value_or(StoreError{}); }

   private:
    Store& store_;
    std::optional<StoreError> error_;
  };
  struct Reader {
    sqlite3* db = nullptr;
    std::unique_ptr<StatementCache> cache;
  };
  // A reader taken from the pool for the life of the lease; none once the store is closed.
  class ReaderLease {
   public:
    explicit ReaderLease(Store& store);
    ~ReaderLease();
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;
    bool held() const { return reader_ != nullptr; }
    Reader& reader() { return *reader_; }

   private:
    ReaderPool& pool_;
    Reader* reader_;
  };

  // What a with_ call returns once the store is closed.
  template <class Result>
  static Result closed_result() {
    if constexpr (std::is_constructible_v<Result, std::unexpected<StoreError>>) {
      return std::unexpected(StoreError::closed());
    } else {
      return Result();
    }
  }

  // Closes (under close_mutex_), bounding the waits for the database's locks by `deadline`.
  void close_until(std::chrono::steady_clock::time_point deadline);
  static int on_commit(void* store, sqlite3* db, const char* name, int frames);
  // The writing connection's busy handler: SQLite's 5 s wait, ended early by a close's deadline.
  static int on_busy(void* store, int count);
  static void on_update(void* store, int op, const char* db, const char* table, long long id);
  static std::expected<std::shared_ptr<JournalFile>, StoreError> start_journal_file(
      const std::filesystem::path& db_path, std::uint64_t n);
  static std::expected<std::unique_ptr<Journal>, StoreError> load_journal(
      sqlite3* db, const std::filesystem::path& path, const core::Clock& clock);
  void sync_loop();
  void sync_log_locked();  // under mutex_
  // Under mutex_: inserts the journalled rows in one transaction; with `journal_held` the
  // caller holds the journal's lock already (no file is started then).
  std::expected<void, StoreError> apply_journal_locked(bool journal_held);
  void apply_loop();
  void sync_journal();
  void close_journal();
  void note_journal_unsynced();
  void end_lock_waits_by(std::chrono::steady_clock::time_point end);

  std::timed_mutex close_mutex_;  // held by close from start to end
  bool shut_ = false;             // under close_mutex_: close has run
  // Set as close begins, only ever earlier (end_lock_waits_by): the steady clock's time (since
  // its epoch) at which every wait for the database's locks ends.
  std::atomic<std::chrono::steady_clock::rep> lock_wait_end_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  std::mutex mutex_;
  // Set under mutex_ as close begins: no use of the writing connection starts after it.
  std::atomic<bool> closed_{false};
  sqlite3* db_;
  std::unique_ptr<StatementCache> cache_;
  bool committed_ = false;  // under mutex_: set by every commit of the writing connection
  bool unsynced_ = false;   // under mutex_: commits written but not yet forced to disk
  int wal_frames_ = 0;      // under mutex_: the size of the log after the last commit
  std::unique_ptr<ReaderPool> readers_;
  const core::Clock* clock_;
  sqlite3* sync_db_;  // the background thread's own connection, for checkpoints and syncs
  std::unique_ptr<LogSyncer> syncer_;
  std::unique_ptr<Journal> journal_;
  std::int64_t inserted_id_ = 0;  // under mutex_: the highest message_log id inserted
  bool journal_failing_ = false;  // under mutex_: the last insert of journalled rows failed
};

// The error text of a database that SQLite could open for reading only.
inline constexpr std::string_view kReadOnlyDatabaseText =
    "数据库只能以只读方式打开，请检查文件权限";

// The error text of a database file (or its -wal, -shm or -journal file) that is not the
// program's own: another account's, a link, not a regular file, or a file with a second name;
// followed by ": <path>: <reason>".
inline constexpr std::string_view kNotOwnDatabaseText = "数据库文件不属于本程序，不会打开";

// Opens (creating when missing, with mode 0600, which its -wal and -shm files take too) the
// database file at `path`, sets a busy timeout of 5000 ms
// (so a database another connection holds is waited for), then WAL mode, and migrates the
// schema to the current version (3). A file that can be opened for reading only is an error
// (kReadOnlyDatabaseText), not a store whose every write fails. Nothing else is written:
// expired app_kv rows stay until purge_expired_kv. `path` is taken literally (no URI
// parameters) and must be valid UTF-8 without NUL. `clock` must outlive the store. Every file
// SQLite opens, for this store or any other in the process, is checked on the descriptor it
// opened: one that is not the program's own (os::not_own_file; not followed when a link) is
// never used, and the open fails with kNotOwnDatabaseText.
std::expected<std::shared_ptr<Store>, StoreError> open_store(
    const std::filesystem::path& path, const core::Clock& clock = core::Clock::system());

// The schema version that open_store leaves in PRAGMA user_version.
inline constexpr std::int64_t kSchemaVersion = 3;

// Deletes every app_kv row whose expires_at is set and not later than the clock's now.
// Returns the number of rows deleted.
std::expected<std::int64_t, StoreError> purge_expired_kv(Store& store);

// Deletes the app_kv row (ns, key); true when a row existed.
std::expected<bool, StoreError> delete_app_kv(Store& store, std::string_view ns,
                                              std::string_view key);

}  // namespace velkor::store
