/*
 * Tests for opening the store and for a few store calls beside it. The open tests cover a new
 * file's schema and modes, upgrades from schema versions 1 and 2, reopening without changes, and
 * refusals: non-SQLite files, unreadable files, files at the database's names that are not the
 * program's own, non-UTF-8 paths, descriptor exhaustion and read-only databases. They also check
 * that URI-like names are taken literally and that opens and writes wait for another connection's
 * lock. Where permissions must bind even under root, a test forks an unprivileged child or runs on
 * a thread that has lost CAP_DAC_OVERRIDE.
 */
#include "store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "store/settings.h"
#include "testing/descriptors.h"
#include "testing/eventually.h"
#include "testing/scoped.h"
#include "testing/store_test_support.h"

namespace velkor::store {
namespace {

using test::query_column;
using test::raw_exec;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// On failure this records a non-fatal expectation with the error text and returns null, so the
// caller's ASSERT_TRUE(store) is what stops the test.
std::shared_ptr<Store> open_ok(const std::filesystem::path& path,
                               const core::Clock& clock = core::Clock::system()) {
  auto store = open_store(path, clock);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().to_string());
  return store ? *store : nullptr;
}

// Each object comes out as "type:name", sorted by type and then name, so the result can be
// compared with kAllObjects as one string.
std::string schema_objects(Store& store) {
  return query_column(store,
                      "SELECT type || ':' || name FROM sqlite_master "
                      "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
}

// The table name is pasted into the SQL as it stands; only literals from these tests are passed.
// Columns come out in declaration order (cid).
std::string table_columns(Store& store, const std::string& table) {
  return query_column(store, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// Ordered as schema_objects sorts them: indexes, then tables, then triggers, each group
// alphabetical, joined with '|' as query_column returns them.
constexpr const char* kAllObjects =
    "index:idx_msglog_audit_result|index:idx_msglog_bot_correlation|"
    "index:idx_msglog_pending_audit|index:idx_msglog_ts|"
    "table:app_kv|table:app_manifest|table:framework_config|table:message_log|"
    "table:message_log_counts|trigger:message_log_counts_delete|"
    "trigger:message_log_counts_insert|trigger:message_log_counts_update";
// The current message_log columns in cid order; correlation_id and audit_id are the ones the
// upgrades add.
constexpr const char* kMessageLogColumns =
    "id|ts|bot_id|app|direction|scene|target|status|detail|correlation_id|audit_id";

TEST(OpenStore, NewFileGetsTheWholeSchemaInWalMode) {
  TempDir dir;
  auto store = open_ok(dir.path() / "velkor.db");
  ASSERT_TRUE(store);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "velkor.db"));
  // Version 3 is what every open here is expected to leave, whether it starts from a new file,
  // version 1 or version 2.
  EXPECT_EQ(query_column(*store, "PRAGMA user_version"), "3");
  EXPECT_EQ(query_column(*store, "PRAGMA journal_mode"), "wal");
  // The writing connection's wait for another's lock is the store's own (5 s, cut short by a
  // close): see WritesWaitForAnotherConnectionsLockOnceOpen.
  EXPECT_EQ(schema_objects(*store), kAllObjects);
  EXPECT_EQ(table_columns(*store, "message_log"), kMessageLogColumns);
  EXPECT_EQ(table_columns(*store, "app_kv"), "namespace|key|value|expires_at");
  EXPECT_EQ(table_columns(*store, "framework_config"), "key|value|updated_at");
  EXPECT_EQ(table_columns(*store, "app_manifest"), "name|snapshot|updated_at");
  // The partial indexes keep their conditions.
  EXPECT_EQ(query_column(*store,
                         "SELECT sql LIKE '%WHERE direction = ''out'' AND audit_id IS NOT NULL%' "
                         "FROM sqlite_master WHERE name='idx_msglog_pending_audit'"),
            "1");
  EXPECT_EQ(query_column(*store,
                         "SELECT sql LIKE '%WHERE correlation_id IS NOT NULL%' "
                         "FROM sqlite_master WHERE name='idx_msglog_bot_correlation'"),
            "1");
}

// The database holds every message text: a new one, its write-ahead log and its shared-memory
// index are the owner's alone, whatever the umask; an existing file keeps its mode.
TEST(OpenStore, ANewDatabaseAndItsSideFilesAreTheOwnersAlone) {
  TempDir dir;
  // With umask 022 a plainly created file would be 0644; the check below needs 0600 for all three
  // files regardless.
  velkor::test::ScopedUmask umask(022);
  const auto path = dir.path() / "velkor.db";
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  // A write makes the -wal and -shm files exist, so that their modes can be checked too.
  ASSERT_TRUE(set_setting(*store, "k", "v"));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto file = path;
    file += suffix;
    EXPECT_EQ(velkor::test::mode_bits(file), 0600) << file;
  }
  store.reset();

  const auto kept = dir.path() / "kept.db";
  ASSERT_TRUE(open_ok(kept));
  // The existing file is loosened to 0640 and reopened; the store must leave that mode alone
  // rather than tighten it.
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  ASSERT_TRUE(open_ok(kept));
  EXPECT_EQ(velkor::test::mode_bits(kept), 0640);
}

TEST(OpenStore, VersionOneWithLegacyNamesIsRenamedAndKeepsRows) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  // The version 1 layout uses plugin_kv, a plugin column and plugin_manifest; after the open they
  // must be app_kv, app and app_manifest, with every row kept.
  raw_exec(path, R"sql(
    CREATE TABLE plugin_kv (namespace TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL,
                            expires_at INTEGER, PRIMARY KEY (namespace, key));
    CREATE TABLE message_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL,
                              bot_id TEXT NOT NULL, plugin TEXT, direction TEXT NOT NULL,
                              scene TEXT NOT NULL, target TEXT NOT NULL, status TEXT NOT NULL,
                              detail TEXT);
    CREATE INDEX idx_msglog_ts ON message_log(ts);
    CREATE TABLE framework_config (key TEXT PRIMARY KEY, value TEXT NOT NULL,
                                   updated_at INTEGER NOT NULL);
    CREATE TABLE plugin_manifest (name TEXT PRIMARY KEY, snapshot TEXT NOT NULL,
                                  updated_at INTEGER NOT NULL);
    INSERT INTO plugin_kv VALUES ('echo', 'k', x'01', NULL);
    INSERT INTO message_log (ts, bot_id, plugin, direction, scene, target, status)
      VALUES (5, 'b1', 'echo', 'out', 'group', 'g1', 'sent');
    INSERT INTO framework_config VALUES ('fw.dev_mode', '1', 7);
    INSERT INTO plugin_manifest VALUES ('echo', '{}', 9);
    PRAGMA user_version = 1;
  )sql");

  auto store = open_ok(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(query_column(*store, "PRAGMA user_version"), "3");
  EXPECT_EQ(schema_objects(*store), kAllObjects);
  EXPECT_EQ(table_columns(*store, "message_log"), kMessageLogColumns);
  EXPECT_EQ(query_column(*store, "SELECT namespace || '/' || key FROM app_kv"), "echo/k");
  EXPECT_EQ(query_column(*store, "SELECT app || ',' || bot_id || ',' || ts FROM message_log"),
            "echo,b1,5");
  // correlation_id is added by the upgrade, so the old row holds NULL, which query_column shows as
  // "NULL".
  EXPECT_EQ(query_column(*store, "SELECT correlation_id FROM message_log"), "NULL");
  EXPECT_EQ(query_column(*store, "SELECT name FROM app_manifest"), "echo");
  EXPECT_EQ(get_setting(*store, "fw.dev_mode"), "1");
}

TEST(OpenStore, VersionTwoWithCorrelationIdGainsOnlyAuditId) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  // Version 2 already has the app names and correlation_id. After the open, the columns must equal
  // kMessageLogColumns and every schema object in kAllObjects must exist.
  raw_exec(path, R"sql(
    CREATE TABLE app_kv (namespace TEXT NOT NULL, key TEXT NOT NULL, value BLOB NOT NULL,
                         expires_at INTEGER, PRIMARY KEY (namespace, key));
    CREATE TABLE message_log (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT NULL,
                              bot_id TEXT NOT NULL, app TEXT, direction TEXT NOT NULL,
                              scene TEXT NOT NULL, target TEXT NOT NULL, status TEXT NOT NULL,
                              detail TEXT, correlation_id TEXT);
    CREATE INDEX idx_msglog_ts ON message_log(ts);
    CREATE TABLE framework_config (key TEXT PRIMARY KEY, value TEXT NOT NULL,
                                   updated_at INTEGER NOT NULL);
    CREATE TABLE app_manifest (name TEXT PRIMARY KEY, snapshot TEXT NOT NULL,
                               updated_at INTEGER NOT NULL);
    INSERT INTO message_log (ts, bot_id, direction, scene, target, status, correlation_id)
      VALUES (5, 'b1', 'in', 'c2c', 'u1', 'received', 'm-1');
    PRAGMA user_version = 2;
  )sql");

  auto store = open_ok(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(query_column(*store, "PRAGMA user_version"), "3");
  EXPECT_EQ(table_columns(*store, "message_log"), kMessageLogColumns);
  EXPECT_EQ(schema_objects(*store), kAllObjects);
  EXPECT_EQ(query_column(*store, "SELECT correlation_id FROM message_log"), "m-1");
}

TEST(OpenStore, ReopeningACurrentOrNewerFileChangesNothing) {
  // Runs twice. The second pass marks the file as version 4 and drops an index; the open must
  // neither downgrade the version nor re-create the index.
  for (const bool newer : {false, true}) {
    SCOPED_TRACE(newer ? "version 4" : "version 3");
    TempDir dir;
    const auto path = dir.path() / "velkor.db";
    {
      auto store = open_ok(path);
      ASSERT_TRUE(store);
      ASSERT_TRUE(set_setting(*store, "k", "v"));
    }
    if (newer) raw_exec(path, "PRAGMA user_version = 4; DROP INDEX idx_msglog_pending_audit;");
    // The whole file is compared before and after the second open, so any write made during the
    // open fails the test.
    const std::string before = read_bytes(path);
    {
      auto store = open_ok(path);
      ASSERT_TRUE(store);
      EXPECT_EQ(query_column(*store, "PRAGMA user_version"), newer ? "4" : "3");
      EXPECT_EQ(get_setting(*store, "k"), "v");
    }
    EXPECT_EQ(read_bytes(path), before);
  }
}

TEST(OpenStore, RefusesAFileThatIsNotSqliteAndLeavesItUntouched) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  const std::string junk(4096, 'x');
  write_bytes(path, "this is not a database\n" + junk);
  const std::string before = read_bytes(path);

  auto store = open_store(path);
  ASSERT_FALSE(store.has_value());
  // A foreign file fails as a Sqlite-kind error, whose to_string starts with the "存储错误: " prefix.
  EXPECT_EQ(store.error().kind, StoreError::Kind::kSqlite);
  EXPECT_TRUE(store.error().to_string().starts_with("存储错误: ")) << store.error().to_string();
  EXPECT_EQ(read_bytes(path), before);
}

// Opens `path`, as an unprivileged user when this process is root (root reads mode-000 files),
// and tells whether the open failed with a store error.
bool open_fails_with_store_error(const std::filesystem::path& path) {
  // When not root, mode 000 already denies this process, so no child is needed.
  if (geteuid() != 0) {
    auto store = open_store(path);
    return !store.has_value() && store.error().to_string().starts_with("存储错误: ");
  }
  const pid_t child = fork();
  // The child drops to uid and gid 65534 and reports through its exit code: 2 if it cannot drop, 1
  // if the open succeeded or gave other text, 0 for the expected refusal. _exit skips the parent's
  // atexit handlers and stdio flushing.
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    auto store = open_store(path);
    _exit(!store.has_value() && store.error().to_string().starts_with("存储错误: ") ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TEST(OpenStore, RefusesAnUnreadableFileAndLeavesItUntouched) {
  TempDir dir;
  // The unprivileged child must be able to reach the file through the directory, so the directory
  // is opened to all.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // reachable by anyone
  const auto path = dir.path() / "velkor.db";
  {
    auto store = open_ok(path);
    ASSERT_TRUE(store);
  }
  const std::string before = read_bytes(path);
  std::filesystem::permissions(path, std::filesystem::perms::none);
  const bool refused = open_fails_with_store_error(path);
  // Owner read and write are given back so that read_bytes can compare the content below.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(refused);
  EXPECT_EQ(read_bytes(path), before);
}

// What start-up's cleaning may have missed, or what came after it, at the database's names: the
// store checks each file SQLite opens on the descriptor it opened and uses none that is not
// the program's own, leaving it as it is.
TEST(OpenStore, RefusesAFileAtTheDatabasesNamesThatIsNotTheProgramsOwn) {
  // Cases that hand a file to uid 65534 need chown and so need root; without root they are
  // skipped, and the test ends as skipped after the other cases run.
  const bool root = geteuid() == 0;
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    const char* file;  // "", "-wal" or "-shm" after velkor.db
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& file)> plant;
    std::string reason;
    bool needs_root = false;
  };
  // A database in WAL mode, closed with its log and shared memory left beside it.
  const auto wal_database = [](const std::filesystem::path& dir) {
    raw_exec(dir / "velkor.db", "PRAGMA journal_mode=WAL; CREATE TABLE t (x)");
  };
  // Each case plants one object at velkor.db, -wal or -shm. `reason` is the text the error must
  // end with after the offending file's path.
  const std::vector<Case> cases = {
      {"another account's database", "",
       [&](const auto& dir, const auto& file) {
         raw_exec(file, "CREATE TABLE t (x)");
         ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
         (void)dir;
       },
       "其他用户的文件（uid=65534）", true},
      {"a hard-linked database", "",
       [&](const auto& dir, const auto& file) {
         raw_exec(dir / "elsewhere.db", "CREATE TABLE t (x)");
         std::filesystem::create_hard_link(dir / "elsewhere.db", file);
       },
       "有其他硬链接的文件"},
      {"a FIFO", "",
       [](const auto&, const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "不是普通文件"},
      {"a link to a database elsewhere", "",
       [&](const auto& dir, const auto& file) {
         raw_exec(dir / "elsewhere.db", "CREATE TABLE t (x)");
         std::filesystem::create_symlink(dir / "elsewhere.db", file);
       },
       "是符号链接，不跟随"},
      {"another account's log", "-wal",
       [&](const auto& dir, const auto& file) {
         wal_database(dir);
         write_bytes(file, "");
         ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
       },
       "其他用户的文件（uid=65534）", true},
      {"another account's shared memory", "-shm",
       [&](const auto& dir, const auto& file) {
         wal_database(dir);
         write_bytes(file, "");
         ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
       },
       "其他用户的文件（uid=65534）", true},
      {"a link at the log's name", "-wal",
       [&](const auto& dir, const auto& file) {
         wal_database(dir);
         write_bytes(dir / "elsewhere", "");
         std::filesystem::create_symlink(dir / "elsewhere", file);
       },
       "是符号链接，不跟随"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    TempDir dir;
    const auto database = dir.path() / "velkor.db";
    const auto file = dir.path() / ("velkor.db" + std::string(c.file));
    c.plant(dir.path(), file);
    // Snapshots every regular file, not following symlinks (symlink_status), so it can check
    // afterwards that the refused open changed none of them.
    std::map<std::string, std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (std::filesystem::is_regular_file(entry.symlink_status())) {
        before[entry.path().filename().string()] = read_bytes(entry.path());
      }
    }

    auto opened = open_store(database);
    ASSERT_FALSE(opened.has_value()) << "opened";
    // The full expected text: the Sqlite prefix, kNotOwnDatabaseText, the planted file's path,
    // then the case's reason.
    EXPECT_EQ(opened.error().to_string(), "存储错误: " + std::string(kNotOwnDatabaseText) + ": " +
                                              file.string() + ": " + c.reason);
    for (const auto& [name, bytes] : before) {
      EXPECT_EQ(read_bytes(dir.path() / name), bytes) << name << " changed";
    }
    struct stat info {};
    // For the chown cases the file must still belong to 65534, so the store neither replaced it
    // nor took it over.
    if (::lstat(file.c_str(), &info) == 0 && c.needs_root) {
      EXPECT_EQ(info.st_uid, kOther) << "given to another account";
    }
  }
  if (!root) GTEST_SKIP() << "another account's files were left out: giving one needs root";
}

TEST(OpenStore, RefusesPathsThatAreNotUtf8Text) {
  TempDir dir;
  // Three bad names: a lone 0xff byte, an embedded NUL (the length 7 keeps it), and a multibyte
  // sequence cut short.
  for (const std::string& name :
       {std::string("bad\xff.db"), std::string("nul\0.db", 7), std::string("half\xe4\xb8.db")}) {
    auto store = open_store(dir.path() / name);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().to_string(), "存储错误: 数据库路径不是有效的 UTF-8 文本");
  }
  // No refused name may leave anything behind in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// SQLite alone would say "unable to open database file", which sends the reader after the file.
TEST(OpenStore, AFailedOpenForWantOfDescriptorsSaysSo) {
  TempDir dir;
  // Held in an optional so that exhaustion ends right after the open, and the assertions run with
  // descriptors free again.
  std::optional<velkor::test::DescriptorsExhausted> exhausted(std::in_place);
  ASSERT_TRUE(exhausted->active());
  auto store = open_store(dir.path() / "velkor.db");
  exhausted.reset();
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().to_string().find("本进程的文件描述符已用尽（EMFILE）"), std::string::npos)
      << store.error().to_string();
}

TEST(OpenStore, TakesTheFileNameLiterallyEvenWhenItLooksLikeAUri) {
  TempDir dir;
  // Read as a URI this would open a private in-memory database instead of the file.
  const std::string name = "file:x.db?mode=memory&cache=shared#frag %41";
  auto store = open_ok(dir.path() / name);
  ASSERT_TRUE(store);
  ASSERT_TRUE(set_setting(*store, "k", "v"));
  store.reset();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / name));
  // The literal name must be the only entry once the store is closed, so nothing was created under
  // a name parsed from the URI.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(OpenStore, AbsolutePathWithLeadingDoubleSlashIsAFileNotAUriAuthority) {
  TempDir dir;
  ASSERT_TRUE(dir.path().is_absolute());
  // POSIX reads "//tmp/x" as "/tmp/x"; a "file:" URI would read "tmp" as a host name.
  const auto path = std::filesystem::path("/" + dir.path().string()) / "velkor.db";
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(set_setting(*store, "k", "v"));
  store.reset();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "velkor.db"));
}

// Runs `fn` on a thread of its own whose effective capabilities lack CAP_DAC_OVERRIDE, so that
// file modes bind that thread even when the tests run as root (capabilities belong to a thread,
// so the rest of the process keeps its own).
template <class Fn>
auto without_dac_override(Fn fn) {
  // The optional holds fn's result even when that type has no default constructor; the thread
  // fills it before join returns.
  std::optional<std::invoke_result_t<Fn>> result;
  std::thread([&] {
    // capget with version 3 fills two data words; only the CAP_DAC_OVERRIDE bit of the first
    // word's effective set is cleared. A failed capset is not checked here but shows up in the
    // caller's writable probe.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) == 0) {
      data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
      ::syscall(SYS_capset, &header, data);
    }
    result.emplace(fn());
  }).join();
  return std::move(*result);
}

// A database file whose write permission is gone: SQLite would open it for reading only, and
// every later write would fail, so the open itself fails and says why.
TEST(OpenStore, AWriteProtectedDatabaseFileIsAnOpenFailure) {
  struct Case {
    const char* name;
    const char* layout;  // SQL run before the file loses its write permission; empty: the store's
  };
  for (const Case& c : {Case{"the store's own file in WAL mode", ""},
                        Case{"a file in rollback journal mode", "CREATE TABLE t (x)"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "velkor.db";
    // An empty layout means the store's own file, created by open_ok, which leaves it in WAL mode.
    if (*c.layout == '\0') {
      ASSERT_TRUE(open_ok(path));
    } else {
      raw_exec(path, c.layout);
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    const auto before = read_bytes(path);

    const auto [writable, opened] = without_dac_override([&] {
      // This probe must fail on the same thread as the open; if this thread can still write the
      // file, the test would prove nothing.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return std::pair{fd >= 0, open_store(path)};
    });
    ASSERT_FALSE(writable) << "the test thread can still write a read-only file";
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().to_string(), "存储错误: " + std::string(kReadOnlyDatabaseText));
    EXPECT_EQ(read_bytes(path), before);
  }
}

// A file whose header lets it be read only (a write version above 2: a newer format, or a
// damaged byte) opens for reading; it is refused at open as a write-protected file is, and left
// as it was.
TEST(OpenStore, ADatabaseWhoseHeaderAllowsReadingOnlyIsAnOpenFailure) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  ASSERT_TRUE(open_ok(path));
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // Byte 18 of the SQLite header is the write version; setting it to 3 makes SQLite allow
    // reading only.
    file.seekp(18);
    file.put(3);
    ASSERT_TRUE(file.good()) << "could not change the header of " << path;
  }
  const auto before = read_bytes(path);

  const auto opened = open_store(path);
  // On an unexpected success, the message shows what a write then returns.
  ASSERT_FALSE(opened.has_value())
      << "the store opened; a settings write then gives: "
      << (set_setting(**opened, "k", "v") ? std::string("success")
                                          : set_setting(**opened, "k", "v").error().to_string());
  EXPECT_EQ(opened.error().to_string(), "存储错误: " + std::string(kReadOnlyDatabaseText));
  EXPECT_EQ(read_bytes(path), before);
}

// True once the call behind `result` has ended, or its thread `tid` (0 until known) sleeps, as
// it does in a busy wait.
template <class Result>
bool ended_or_sleeping(const std::future<Result>& result, const std::atomic<pid_t>& tid) {
  // A zero wait only polls the future.
  if (result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
  const pid_t thread = tid.load();
  // Asks for the system call the thread is blocked in. Before the thread has published its id, -1
  // is used, which matches neither sleep call.
  const long call = thread == 0 ? -1 : velkor::test::blocking_syscall(thread);
  return call == SYS_nanosleep || call == SYS_clock_nanosleep;
}

TEST(OpenStore, WaitsForADatabaseThatAnotherConnectionHoldsInsteadOfFailingAtOnce) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  raw_exec(path, "CREATE TABLE t (x)");  // rollback journal: an exclusive lock shuts out readers
  sqlite3* holder = nullptr;
  // The holder's uncommitted exclusive transaction keeps the opener from even reading the file
  // until COMMIT.
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(holder, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
      SQLITE_OK);

  std::atomic<pid_t> opener{0};
  auto opened = std::async(std::launch::async, [&] {
    // The thread id is published so that ended_or_sleeping can check whether this thread sleeps in
    // its busy wait.
    opener = ::gettid();
    return open_store(path);
  });
  // The holder lets go once the opener sleeps in its busy wait, or when it has already given up.
  ASSERT_TRUE(velkor::test::eventually([&] { return ended_or_sleeping(opened, opener); }))
      << "the opener neither waits nor ends";
  // Committing and closing release the lock. The opener must then finish, switch the file to WAL
  // and see the committed x = 1.
  EXPECT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);

  auto store = opened.get();
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  EXPECT_EQ(query_column(**store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_column(**store, "SELECT x FROM t"), "1");
}

// Open, the store's writes wait for a lock another connection holds instead of failing at once.
TEST(OpenStore, WritesWaitForAnotherConnectionsLockOnceOpen) {
  TempDir dir;
  const auto path = dir.path() / "velkor.db";
  auto store = open_ok(path);
  ASSERT_TRUE(store);
  // Held in an optional so the lock can be let go mid-test with reset while the writer waits.
  std::optional<test::WriteLockHolder> holder(path);
  ASSERT_TRUE(holder->held()) << holder->error();
  std::atomic<pid_t> writer{0};
  auto written = std::async(std::launch::async, [&] {
    writer = ::gettid();
    return set_setting(*store, "k", "v");
  });
  ASSERT_TRUE(velkor::test::eventually([&] { return ended_or_sleeping(written, writer); }))
      << "the writer neither waits nor ends";
  holder.reset();
  const auto result = written.get();
  EXPECT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(get_setting(*store, "k"), "v");
}

TEST(AppKvUpkeep, PurgeDeletesRowsDueAtOrBeforeNowAndKeepsTheRest) {
  TempDir dir;
  // With now = 1000, rows due at or before now go: 999 and 1000, so 2 are purged. 1001 stays, and
  // NULL never expires.
  core::ManualClock clock(1000);
  auto store = open_ok(dir.path() / "velkor.db", clock);
  ASSERT_TRUE(store);
  raw_exec(dir.path() / "velkor.db", R"sql(
    INSERT INTO app_kv VALUES ('a', 'past',   x'00', 999);
    INSERT INTO app_kv VALUES ('a', 'now',    x'00', 1000);
    INSERT INTO app_kv VALUES ('a', 'future', x'00', 1001);
    INSERT INTO app_kv VALUES ('b', 'never',  x'00', NULL);
  )sql");

  auto purged = purge_expired_kv(*store);
  ASSERT_TRUE(purged.has_value());
  EXPECT_EQ(*purged, 2);
  EXPECT_EQ(query_column(*store, "SELECT key FROM app_kv ORDER BY key"), "future|never");

  // At the largest int64 time, 'future' (1001) is due too, giving 1; the NULL row still stays.
  clock.set(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(purge_expired_kv(*store), 1);
  EXPECT_EQ(query_column(*store, "SELECT key FROM app_kv"), "never");
}

TEST(AppKvUpkeep, DeleteReportsWhetherTheRowExistedPerNamespace) {
  TempDir dir;
  auto store = open_ok(dir.path() / "velkor.db");
  ASSERT_TRUE(store);
  raw_exec(dir.path() / "velkor.db",
           "INSERT INTO app_kv VALUES ('a', 'k', x'00', NULL);"
           "INSERT INTO app_kv VALUES ('b', 'k', x'00', NULL);");
  // Deletes only within namespace "a". The second call finds nothing and returns false, and b's
  // row under the same key is untouched.
  EXPECT_EQ(delete_app_kv(*store, "a", "k"), true);
  EXPECT_EQ(delete_app_kv(*store, "a", "k"), false);
  EXPECT_EQ(delete_app_kv(*store, "a", "missing"), false);
  EXPECT_EQ(query_column(*store, "SELECT namespace FROM app_kv"), "b");
}

TEST(StoreErrorText, ShowsEachKind) {
  EXPECT_EQ(StoreError::sqlite("disk I/O error").to_string(), "存储错误: disk I/O error");
  // 1048577 is one byte over kMaxKvValueBytes (1048576), the largest length accepted.
  EXPECT_EQ(StoreError::value_too_large(1048577).to_string(), "KV 值超限: 1048577 字节 > 1MB");
}

}  // namespace
}  // namespace velkor::store
