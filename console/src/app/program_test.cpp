// The real program, copied into a temporary folder (its root is the folder of its executable),
// against the fake QQ platform on loopback, with the sample echo app in developer mode.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/bot_config.h"
#include "console/src/app/folder_lock.h"
#include "console/src/app/location.h"
#include "console/src/shell/web/web_shell.h"
#include "console/src/testing/bot_lifecycle_test_support.h"
#include "console/src/testing/child_process_test_support.h"
#include "console/src/testing/console_test_support.h"
#include "console/src/testing/update_test_support.h"
#include "console/src/testing/web_client_test_support.h"
#include "core/log_file.h"
#include "store/settings.h"
#include "testing/descriptors.h"
#include "testing/eventually.h"
#include "testing/fake_gateway.h"
#include "testing/fake_qq_openapi.h"
#include "testing/files.h"
#include "testing/store_test_support.h"

extern char** environ;

namespace velkor::console {
namespace {

using namespace velkor::test;
using namespace std::chrono_literals;
using nlohmann::json;
using velkor::test::eventually;
using velkor::test::FakeGateway;
using velkor::test::FakeGatewayConnection;
using velkor::test::FakeQqOpenApi;
using velkor::test::ScriptedReply;

constexpr std::string_view kBot = "102030405";

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The frames the fake platform sends: Hello, then (after the Identify) READY and one group
// message that @-mentions the bot.
struct PlatformFrames {
  std::string hello = json{{"op", 10}, {"d", {{"heartbeat_interval", 30000}}}}.dump();
  std::string ready = json{{"op", 0},
                           {"s", 1},
                           {"t", "READY"},
                           {"d", {{"session_id", "S1"}, {"user", {{"username", "echo-bot"}}}}}}
                          .dump();
  std::string message = json{{"op", 0},
                             {"s", 2},
                             {"t", "GROUP_AT_MESSAGE_CREATE"},
                             {"id", "E1"},
                             {"d",
                              {{"id", "M1"},
                               {"group_openid", "G1"},
                               {"content", " hello there "},
                               {"author", {{"member_openid", "U1"}}}}}}
                            .dump();
};

boost::asio::awaitable<void> platform_session(FakeGatewayConnection& c) {
  const PlatformFrames frames;
  const std::chrono::milliseconds identify_limit = 30s;
  const std::chrono::milliseconds idle_limit = 60s;
  co_await c.send_text(frames.hello);
  if (!co_await c.next_text(identify_limit)) co_return;
  co_await c.send_text(frames.ready);
  co_await c.send_text(frames.message);
  while (co_await c.next_text(idle_limit)) {
  }
}

TEST(Program, AnswersAGroupAtMessageThroughTheEchoAppAndEndsCleanlyOnSigterm) {
  TempDir dir;
  const auto root = dir.path() / "velkor-home";
  fs::create_directories(root / "dev");
  fs::copy_file(VELKOR_PROGRAM, root / "velkor");
  fs::copy(VELKOR_ECHO_APP_DIR, root / "dev" / "echo", fs::copy_options::recursive);

  FakeGateway gateway;
  gateway.on_connection(platform_session);
  FakeQqOpenApi platform;
  platform.on_token("token-1");
  platform.on("GET", "/gateway", ScriptedReply::json(200, {{"url", gateway.url()}}));
  platform.on("GET", "/users/@me", ScriptedReply::json(200, {{"username", "echo-bot"}}));
  platform.on("POST", "/v2/groups/G1/messages",
              ScriptedReply::json(200, {{"id", "R1"}, {"timestamp", 1700000000}}));

  ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "xdg").string());
  ScopedEnv api("VELKOR_QQ_API_BASE", platform.base_url());
  ScopedEnv sandbox("VELKOR_QQ_SANDBOX_API_BASE", platform.base_url());
  ScopedEnv token("VELKOR_QQ_TOKEN_URL", platform.token_url());
  ScopedEnv no_colour("NO_COLOR", "1");
  {
    fs::create_directories(root / "db");
    auto store = store::open_store(root / "db" / "velkor.db");
    ASSERT_TRUE(store) << store.error().to_string();
    ASSERT_TRUE(store::set_setting(**store, "fw.dev_mode", "1"));
    ASSERT_TRUE(admin::persist_created_bot(**store, kBot, "app-secret", 1 << 25, false));
  }

  const auto output = dir.path() / "output.txt";
  Child child(root / "velkor", output);
  ASSERT_TRUE(child.started());

  // Until the reply was sent, or the program ended without it.
  eventually(
      [&] { return platform.count("POST", "/v2/groups/G1/messages") > 0 || child.wait(0ms); }, 60s);
  const auto replies = platform.requests_to("POST", "/v2/groups/G1/messages");
  ASSERT_EQ(replies.size(), 1u) << read_file(output);
  const auto body = replies[0].json();
  EXPECT_EQ(body.value("content", ""), "hello there") << body;
  EXPECT_EQ(body.value("msg_id", ""), "M1") << body;
  EXPECT_EQ(replies[0].header("Authorization"), "QQBot token-1");

  child.signal(SIGTERM);
  const auto status = child.wait(60s);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << read_file(output);
  ASSERT_TRUE(WIFEXITED(*status)) << *status << "\n" << read_file(output);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(output);

  const auto logged = read_logs(root / "logs");
  for (const char* line :
       {"回声应用已就绪", "开发中应用已加载（开发者模式）", "机器人会话已启动", "回声应用已停止"}) {
    EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
  }
}

// A program folder in a temporary folder, with its own copy of the executable and platform
// addresses where nothing listens.
class ProgramRun : public ::testing::Test {
 protected:
  ProgramRun() {
    fs::create_directories(root_ / "db");
    fs::copy_file(VELKOR_PROGRAM, exe());
  }

  fs::path exe() const { return root_ / "velkor"; }
  fs::path output(std::string_view name = "output.txt") const { return dir_.path() / name; }
  std::string said(std::string_view name = "output.txt") const { return read_file(output(name)); }
  std::string logged() const { return read_logs(root_ / "logs"); }
  void seed(const std::function<void(store::Store&)>& fill) const {
    auto store = store::open_store(root_ / "db" / "velkor.db");
    ASSERT_TRUE(store) << store.error().to_string();
    fill(**store);
  }

  TempDir dir_;
  fs::path root_ = dir_.path() / "velkor-home";
  ScopedEnv xdg_{"XDG_DATA_HOME", (dir_.path() / "xdg").string()};
  ScopedEnv api_{"VELKOR_QQ_API_BASE", "http://127.0.0.1:9"};
  ScopedEnv sandbox_{"VELKOR_QQ_SANDBOX_API_BASE", "http://127.0.0.1:9"};
  ScopedEnv token_{"VELKOR_QQ_TOKEN_URL", "http://127.0.0.1:9/app/getAppAccessToken"};
  ScopedEnv pubkey_{"VELKOR_PLATFORM_PUBKEY", std::nullopt};
};

constexpr std::string_view kRunning = "Velkor 内嵌框架运行中";

TEST_F(ProgramRun, ASecondCopyInTheSameFolderNamesItAndLeavesEverythingAlone) {
  Child first(exe(), output("first.txt"));
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(eventually([&] { return contains(said("first.txt"), kRunning); }, 30s))
      << said("first.txt");

  Child second(exe(), output("second.txt"));
  const auto status = second.wait(20s);
  ASSERT_TRUE(status.has_value()) << "the second copy runs on\n" << said("second.txt");
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(said("second.txt"), "VelkorBot 已在此目录运行：" + root_.string() +
                                    "\n\n同一目录只能运行一份程序，请先停止正在运行的那一份。\n");
  EXPECT_TRUE(first.running());

  first.signal(SIGTERM);
  const auto first_status = first.wait(60s);
  ASSERT_TRUE(first_status.has_value()) << said("first.txt");
  EXPECT_TRUE(WIFEXITED(*first_status) && WEXITSTATUS(*first_status) == 0) << *first_status;
  EXPECT_EQ(occurrences(logged(), "内嵌存储已打开"), 1u) << logged();

  // The lock ends with the process that held it.
  Child third(exe(), output("third.txt"));
  ASSERT_TRUE(eventually([&] { return contains(said("third.txt"), kRunning); }, 30s))
      << said("third.txt");
}

// Standard output redirected to a file, as a service manager or "> run.log" does: plain text
// without colour codes, and a person reading it sees the stop request and the end.
TEST_F(ProgramRun, OutputToAFileIsPlainTextAndShowsTheStopAndTheEnd) {
  ScopedEnv colour("NO_COLOR", std::nullopt);
  Child child(exe(), output());
  ASSERT_TRUE(eventually([&] { return contains(said(), kRunning); }, 30s)) << said();
  child.signal(SIGINT);
  const auto status = child.wait(60s);
  ASSERT_TRUE(status.has_value()) << said();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  const auto text = said();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  const auto stop = text.find(
      "INFO velkor_console_lib: 收到停止信号，正在停止（再次发送可立即退出） signal=SIGINT");
  const auto end = text.find("INFO velkor_console_lib: 程序即将退出 code=0");
  EXPECT_NE(stop, std::string::npos) << text;
  EXPECT_NE(end, std::string::npos) << text;
  EXPECT_LT(stop, end);
}

// Without a window nobody sees "fw-error": the process ends with code 1 once the failure is in
// the log file, so a service manager sees it fail.
TEST_F(ProgramRun, AFailedStartUpEndsTheProcessWithCode1AfterLoggingIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> spoil;
    ChildOptions options;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"the database file holds something else",
       [](const fs::path& db) { test::write_file(db, std::string(4096, 'x')); },
       {},
       "框架初始化失败: 存储打开失败: 存储错误: "},
      // SQLite would open it for reading only, and every write would fail later.
      {"the database file is write-protected",
       [this](const fs::path& db) {
         seed([](store::Store&) {});
         fs::permissions(db,
                         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
       },
       {.without_dac_override = true},
       "框架初始化失败: 存储打开失败: 存储错误: " + std::string(store::kReadOnlyDatabaseText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto db = root_ / "db" / "velkor.db";
    fs::remove_all(db);
    fs::remove_all(root_ / "logs");
    c.spoil(db);

    Child child(exe(), output(), c.options);
    const auto status = child.wait(30s);
    ASSERT_TRUE(status.has_value()) << "still running after a failed start-up\n" << said();
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1) << said();
    const auto logs = logged();
    EXPECT_TRUE(contains(logs, c.failure)) << logs;
    EXPECT_FALSE(contains(logs, "内嵌存储已打开")) << logs;
    EXPECT_TRUE(contains(said(), "程序即将退出 code=1")) << said();
  }
}

// No other local user can read what the program keeps, whatever umask it was started with: its
// folders are 0700 and its files 0600 from the first start, and a folder an older version left
// open is closed at the next start, each change logged.
TEST_F(ProgramRun, TheProgramsFoldersAndFilesAreTheOwnersAlone) {
  const auto db = root_ / "db" / "velkor.db";
  const auto old_log = root_ / "logs" / "velkor-console.log.2024-03-09";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::vector<fs::path> tightened;
  };
  const std::vector<Case> cases = {
      {"a fresh folder", [&] { fs::remove_all(root_ / "db"); }, {}},
      {"a folder left by an older version",
       [&] {
         seed([](store::Store& store) { ASSERT_TRUE(store::set_setting(store, "k", "v")); });
         fs::create_directories(root_ / "logs");
         std::ofstream(old_log) << "2024-03-09T00:00:00.000000Z  INFO velkor_console_lib: old\n";
         for (const fs::path& p : {root_ / "db", root_ / "logs"}) ::chmod(p.c_str(), 0755);
         for (const fs::path& p : {db, old_log}) ::chmod(p.c_str(), 0644);
       },
       {root_ / "db", root_ / "logs", db, old_log}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "logs");
    c.prepare();
    velkor::test::ScopedUmask umask(022);
    Child child(exe(), output());
    ASSERT_TRUE(eventually([&] { return contains(said(), kRunning); }, 30s)) << said();
    // The database's write-ahead log and index exist while it is open.
    std::vector<fs::path> files = {db, fs::path(db.string() + "-wal"),
                                   fs::path(db.string() + "-shm")};
    for (const auto& entry : fs::directory_iterator(root_ / "logs")) files.push_back(entry.path());
    for (const auto& file : files) EXPECT_EQ(velkor::test::mode_bits(file), 0600) << file;
    for (const auto folder : kProgramFolders) {
      EXPECT_EQ(velkor::test::mode_bits(root_ / folder), 0700) << folder;
    }
    child.signal(SIGTERM);
    ASSERT_TRUE(child.wait(60s).has_value()) << said();

    const auto logs = logged();
    // The line says what was done, not who left it open: the operator may have loosened it.
    EXPECT_EQ(occurrences(logs, "INFO velkor_console_lib: 权限已收紧为仅本用户可访问 path="),
              c.tightened.size())
        << logs;
    for (const auto& path : c.tightened) {
      EXPECT_TRUE(contains(logs, "path=" + path.string() + " from=0")) << path << "\n" << logs;
    }
  }
}

// What another account could plant or read while an older version left the folders open is
// dealt with before the program opens its files: links and FIFOs where it writes, stages its
// updates, keeps its trusted signers or makes a folder of its own are removed (and said), the
// sealing key and its folder are closed, and a key still unusable is named once with the reason,
// its bots not called bad JSON.
TEST_F(ProgramRun, PlantedEntriesGoAndTheSealingKeyIsClosedOrNamedAtStartUp) {
  const fs::path key_folder = dir_.path() / "xdg" / "velkor";
  const fs::path key = key_folder / "data-protection.key";
  const fs::path outside = dir_.path() / "outside.txt";
  const fs::path today_log =
      root_ / "logs" /
      log::daily_file_name("velkor-console.log",
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
  const fs::path journal = root_ / "db" / "velkor.db-rows-1";
  // Links and a FIFO in the cache and trust folders: each is removed, and a folder the program
  // makes there is made in the link's place.
  const std::vector<std::pair<fs::path, std::string_view>> planted = {
      {root_ / "cache" / "update", "符号链接"},
      {root_ / "cache" / "webview", "符号链接"},  // a link that leads nowhere
      {root_ / "cache" / "pipe", "FIFO"},
      {root_ / "trust" / "keys.json", "符号链接"},
  };
  struct Case {
    const char* name;
    std::function<void()> spoil_key;
    std::size_t restored;
    std::string refusal;  // the reason logged once, or empty
  };
  const std::vector<Case> cases = {
      {"a key left open to others",
       [&] {
         ::chmod(key.c_str(), 0644);
         ::chmod(key_folder.c_str(), 0755);
       },
       1, ""},
      {"a key of the wrong size", [&] { fs::resize_file(key, 31); }, 0,
       "has the wrong size (31 bytes, not 32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "logs");
    fs::remove_all(root_ / "db");
    fs::create_directories(root_ / "db");
    fs::remove_all(key_folder);
    seed([](store::Store& store) {
      ASSERT_TRUE(admin::persist_created_bot(store, std::string(kBot), "secret", 0, false));
    });
    c.spoil_key();
    std::ofstream(outside) << "another account's file\n";
    fs::create_directories(root_ / "logs");
    fs::create_symlink(outside, today_log);
    ASSERT_EQ(::mkfifo(journal.c_str(), 0666), 0);
    fs::remove_all(root_ / "cache");
    fs::remove_all(root_ / "trust");
    fs::create_directories(root_ / "cache");
    fs::create_directories(root_ / "trust");
    fs::create_directory_symlink(dir_.path(), root_ / "cache" / "update");
    fs::create_directory_symlink(dir_.path() / "missing", root_ / "cache" / "webview");
    ASSERT_EQ(::mkfifo((root_ / "cache" / "pipe").c_str(), 0666), 0);
    fs::create_symlink(outside, root_ / "trust" / "keys.json");

    Child child(exe(), output());
    ASSERT_TRUE(eventually([&] { return contains(said(), kRunning); }, 30s)) << said();
    child.signal(SIGTERM);
    ASSERT_TRUE(child.wait(60s).has_value()) << said();

    EXPECT_EQ(read_file(outside), "another account's file\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(today_log))) << today_log;
    const auto logs = logged();
    EXPECT_TRUE(contains(
        logs, "程序目录中的链接或特殊文件已删除 path=" + today_log.string() + " kind=符号链接"))
        << logs;
    EXPECT_TRUE(
        contains(logs, "程序目录中的链接或特殊文件已删除 path=" + journal.string() + " kind=FIFO"))
        << logs;
    for (const auto& [path, kind] : planted) {
      EXPECT_TRUE(contains(logs, "程序目录中的链接或特殊文件已删除 path=" + path.string() +
                                     " kind=" + std::string(kind)))
          << logs;
    }
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / "cache" / "webview")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "cache" / "update")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "cache" / "pipe")));
    // Start-up seeded the trust store in a file of its own in the link's place.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / "trust" / "keys.json")));
    EXPECT_TRUE(contains(logs, "机器人实例配置已恢复 count=" + std::to_string(c.restored))) << logs;
    EXPECT_FALSE(contains(logs, admin::kBotRecordNotJson)) << logs;
    if (c.refusal.empty()) {
      EXPECT_EQ(velkor::test::mode_bits(key), 0600);
      EXPECT_EQ(velkor::test::mode_bits(key_folder), 0700);
      EXPECT_TRUE(
          contains(logs, "权限已收紧为仅本用户可访问 path=" + key.string() + " from=0644 to=0600"))
          << logs;
      EXPECT_FALSE(contains(logs, "数据保护密钥不可用")) << logs;
    } else {
      EXPECT_EQ(occurrences(logs, "数据保护密钥不可用，加密保存的凭证无法读取 path=" +
                                      key.string() + " reason=" + c.refusal),
                1u)
          << logs;
      EXPECT_FALSE(contains(logs, admin::kBotRecordSealed)) << logs;
    }
  }
}

// What another account left while the program folder was open to it: a folder at the lock
// file's name and at the write probe's (the folder can be written: the start goes on), a link
// of its own in dev. Each is set aside or deleted, and said so at WARN.
TEST_F(ProgramRun, FoldersAtTheLockAndProbeNamesAndForeignLinksGoAndTheStartGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving entries to another account needs root";
  constexpr uid_t kOther = 65534;
  for (const std::string_view name : {kFolderLockName, kWriteProbeName}) {
    fs::create_directories(root_ / name / "inside");
    ASSERT_EQ(::chown((root_ / name).c_str(), kOther, kOther), 0);
  }
  const fs::path link = root_ / "dev" / "theirs";
  fs::create_directories(link.parent_path());
  fs::create_directory_symlink(dir_.path(), link);
  ASSERT_EQ(::lchown(link.c_str(), kOther, kOther), 0);

  Child child(exe(), output());
  ASSERT_TRUE(eventually([&] { return contains(said(), kRunning); }, 30s)) << said();
  child.signal(SIGTERM);
  ASSERT_TRUE(child.wait(60s).has_value()) << said();

  const auto logs = logged();
  for (const std::string_view name : {kFolderLockName, kWriteProbeName}) {
    const fs::path entry = root_ / name;
    EXPECT_TRUE(contains(
        logs, "程序目录中不属于本程序的条目已移开，不会被读取或加载 path=" + entry.string() +
                  " moved_to=" + (root_ / ("moved-" + std::string(name))).string() +
                  " kind=其他用户的目录 owner=65534"))
        << logs;
    EXPECT_TRUE(fs::is_directory(root_ / ("moved-" + std::string(name)) / "inside"));
  }
  EXPECT_TRUE(contains(logs, "程序目录中不属于本程序的条目已删除 path=" + link.string() +
                                 " kind=其他用户的符号链接 owner=65534"))
      << logs;
  EXPECT_FALSE(contains(logs, "已删除）")) << logs;
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

// An entry that is not the program's own and cannot be set aside (its folder cannot be
// written) ends the start before anything uses it, naming it.
TEST_F(ProgramRun, AnEntryThatCannotBeSetAsideRefusesTheStartNamingIt) {
  const fs::path db = root_ / "db" / "velkor.db";
  const fs::path outside = dir_.path() / "outside.db";
  test::write_file(outside, "another name's content");
  fs::create_hard_link(outside, db);
  ASSERT_EQ(::chmod((root_ / "db").c_str(), 0500), 0);

  Child child(exe(), output(), {.without_dac_override = true});
  const auto status = child.wait(30s);
  ::chmod((root_ / "db").c_str(), 0700);
  ASSERT_TRUE(status.has_value()) << "still running\n" << said();
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 1) << said();
  EXPECT_TRUE(contains(said(), "VelkorBot 无法在此位置运行\n无法处理程序目录中的条目：" +
                                   db.string() + "（Permission denied）"))
      << said();
  EXPECT_FALSE(fs::exists(root_ / "logs")) << "the start went on to its log";
  EXPECT_EQ(read_file(outside), "another name's content");
}

// A database of root's in the program folder of an ordinary account is the program's own: it
// is neither moved aside nor replaced by an empty store. One the account cannot write ends the
// start with the clear error, the file left where it is as it was.
TEST_F(ProgramRun, RootsDatabaseInAnOrdinaryAccountsFolderEndsTheStartAndStaysAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting the program as another account needs root";
  constexpr uid_t kAccount = 65534;
  const fs::path db = root_ / "db" / "velkor.db";
  seed([](store::Store& store) { ASSERT_TRUE(store::set_setting(store, "k", "v")); });
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  const std::string before = read_file(db);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  fs::create_directories(dir_.path() / "xdg");
  for (const fs::path& path : {root_, root_ / "db", dir_.path() / "xdg"}) {
    ASSERT_EQ(::chown(path.c_str(), kAccount, kAccount), 0) << path;
  }

  Child child(exe(), output(), {.account = kAccount});
  const auto status = child.wait(30s);
  ASSERT_TRUE(status.has_value()) << "it runs on a store of its own\n" << logged();
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 1) << said();
  const auto logs = logged();
  EXPECT_TRUE(contains(
      logs, "框架初始化失败: 存储打开失败: 存储错误: " + std::string(store::kReadOnlyDatabaseText)))
      << logs;
  EXPECT_FALSE(contains(logs, "其他用户")) << logs;
  struct stat info {};
  ASSERT_EQ(::lstat(db.c_str(), &info), 0) << "moved away";
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(read_file(db), before);
  for (const auto& entry : fs::directory_iterator(root_ / "db")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("moved-")) << entry.path();
  }
}

// The console address the program wrote, and the port and token in it.
struct ConsoleAddress {
  std::string url;
  std::uint16_t port = 0;
  std::string token;

  static std::optional<ConsoleAddress> read(const fs::path& file) {
    std::string text = read_file(file);
    if (!text.ends_with('\n')) return std::nullopt;
    text.pop_back();
    const auto colon = text.find(':', 5);
    const auto slash = text.find('/', colon);
    const auto token = text.find("token=");
    if (colon == std::string::npos || slash == std::string::npos || token == std::string::npos) {
      return std::nullopt;
    }
    return ConsoleAddress{text, static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))),
                          text.substr(token + 6)};
  }

  // Invokes `command` as a page of the console does, with the token in place of the cookie.
  std::optional<test::HttpReply> invoke(std::string_view command, const json& args) const {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return test::http_request(port, "POST", "/__shell/invoke/" + std::string(command),
                              {{"Host", host},
                               {"Origin", "http://" + host},
                               {"Authorization", "Bearer " + token},
                               {"Content-Type", "application/json"}},
                              args.dump());
  }
};

// A loopback port another socket listens on, for runs that must find their port taken.
class TakenPort {
 public:
  TakenPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 ||
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_, 1) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback port to take: " << std::strerror(errno);
      return;
    }
    port_ = std::to_string(ntohs(address.sin_port));
  }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;
  ~TakenPort() {
    if (socket_ >= 0) ::close(socket_);
  }
  // Empty when no port could be taken.
  const std::string& port() const { return port_; }

 private:
  int socket_;
  std::string port_;
};

class WebConsoleRun : public ProgramRun {
 protected:
  fs::path url_file() const { return root_ / "data" / "console.url"; }

  ScopedEnv display_{"DISPLAY", std::nullopt};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv port_{"VELKOR_WEB_PORT", "0"};
};

// Without a display the console is served to a browser: its address on stdout and in
// data/console.url, and its pages reach the in-process API through fw_request.
TEST_F(WebConsoleRun, WithoutADisplayTheConsoleIsServedAndItsPagesReachTheFramework) {
  Child child(exe(), output(), {.args = {}});
  std::optional<ConsoleAddress> address;
  ASSERT_TRUE(
      eventually([&] { return (address = ConsoleAddress::read(url_file())).has_value(); }, 30s))
      << said();
  // Written to the file once listening, then printed.
  EXPECT_TRUE(
      eventually([&] { return contains(said(), "VelkorBot 控制台: " + address->url + "\n"); }, 30s))
      << said();

  const json overview_request = {{"method", "GET"}, {"path", "/api/overview"}, {"body", nullptr}};
  json answer;
  ASSERT_TRUE(eventually(
      [&] {
        const auto reply = address->invoke("fw_request", overview_request);
        if (!reply || reply->status != 200) return false;
        answer = json::parse(reply->body, nullptr, false);
        return answer.contains("ok");
      },
      30s))
      << answer.dump() << said();
  ASSERT_TRUE(answer["ok"].is_string()) << answer.dump();
  EXPECT_EQ(json::parse(answer["ok"].get<std::string>()).value("framework_version", ""), "1.0.4");

  const auto unknown = address->invoke("fw_request", {{"method", "GET"}, {"path", "/api/nothing"}});
  ASSERT_TRUE(unknown);
  const auto unknown_answer = json::parse(unknown->body, nullptr, false);
  EXPECT_TRUE(contains(unknown_answer.value("err", ""), "/api/nothing")) << unknown->body;
  const auto bad_args = address->invoke("fw_request", {{"method", 1}, {"path", "/api/overview"}});
  ASSERT_TRUE(bad_args);
  EXPECT_EQ(json::parse(bad_args->body, nullptr, false),
            json({{"err", "命令 fw_request 的参数 method 类型不符，应为字符串"}}));

  child.signal(SIGTERM);
  const auto status = child.wait(60s);
  ASSERT_TRUE(status.has_value()) << said();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << said();
  // The address is good only while the program serves it.
  EXPECT_FALSE(fs::exists(url_file())) << read_file(url_file());
}

// The open-file limits of a process and how many descriptors it holds, from /proc.
struct OpenFiles {
  std::size_t soft = 0;
  std::size_t hard = 0;
  std::size_t held = 0;

  static OpenFiles of(pid_t pid) {
    OpenFiles out;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::ifstream limits(proc / "limits");
    for (std::string line; std::getline(limits, line);) {
      if (line.starts_with("Max open files")) {
        std::istringstream values(line.substr(std::string_view("Max open files").size()));
        values >> out.soft >> out.hard;
      }
    }
    std::error_code ec;
    for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
      ++out.held;
    }
    return out;
  }
};

// Another local user holding thousands of connections without the token (idle, trickling a
// header, or asking without it) keeps the console from no page: a page's request is answered
// while they are held, the program holds few descriptors for them (the bots' sessions and the
// store need theirs), and it said so in a few WARN lines. The program starts with the common soft
// limit of 1024 open files and raises it to the hard limit itself.
TEST_F(WebConsoleRun, ThousandsOfConnectionsWithoutTheTokenKeepNoPageOutAndTakeFewDescriptors) {
  constexpr std::size_t kHeld = 2000;
  const std::size_t available = velkor::test::raise_open_file_limit_to_hard();
  if (available < kHeld + 512) {
    GTEST_SKIP() << "the hard limit of open files, " << available << ", is too low to hold "
                 << kHeld << " connections";
  }
  Child child(exe(), output(), {.args = {}, .open_file_limit = 1024});
  std::optional<ConsoleAddress> address;
  ASSERT_TRUE(
      eventually([&] { return (address = ConsoleAddress::read(url_file())).has_value(); }, 30s))
      << said();
  const auto limits = OpenFiles::of(child.pid());
  EXPECT_EQ(limits.soft, limits.hard) << "the program kept a soft limit of " << limits.soft;
  // Its log is set up by then, so that what it says of the connections is seen.
  ASSERT_TRUE(eventually([&] { return contains(said(), kRunning); }, 30s)) << said();

  const std::string host = "127.0.0.1:" + std::to_string(address->port);
  std::vector<std::unique_ptr<test::RawConnection>> held;
  for (std::size_t i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<test::RawConnection>(address->port));
    ASSERT_TRUE(held.back()->connected()) << "connection " << i;
    if (i % 4 == 1) held.back()->send("GET /index.html HTTP/1.1\r\nHost: " + host + "\r\n");
    if (i % 4 == 2) held.back()->send("GET /index.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  }

  test::RawConnection page(address->port);
  const std::string body =
      json{{"method", "GET"}, {"path", "/api/overview"}, {"body", nullptr}}.dump();
  ASSERT_TRUE(page.send("POST /__shell/invoke/fw_request HTTP/1.1\r\nHost: " + host +
                        "\r\nOrigin: http://" + host + "\r\nAuthorization: Bearer " +
                        address->token + "\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
  EXPECT_TRUE(page.read_to_end(5s))
      << "no answer within 5 s while " << kHeld << " connections are held:\n"
      << page.received() << said();
  const auto reply = test::parse_reply(page.received());
  ASSERT_TRUE(reply) << page.received();
  EXPECT_EQ(reply->status, 200) << reply->body;

  const auto now = OpenFiles::of(child.pid());
  EXPECT_LT(now.held, 1000u) << "descriptors held while " << kHeld << " connections are open";
  held.clear();

  child.signal(SIGTERM);
  const auto status = child.wait(60s);
  ASSERT_TRUE(status.has_value()) << said();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << said();
  const auto warnings = occurrences(said(), "WARN velkor_console_lib: 控制台未认证的连接过多");
  EXPECT_GE(warnings, 1u) << said();
  EXPECT_LE(warnings, 3u) << said();
}

// A standard output that takes nothing from the start, as an update's restart inherits one from
// the process it replaces: a pipe, or a terminal, whose other end nobody reads, filled before
// the program starts. The program's end is left in blocking mode, as a shell leaves it.
class FullOutput {
 public:
  enum class Kind { kPipe, kTerminal };

  explicit FullOutput(Kind kind) {
    if (kind == Kind::kPipe) {
      ok_ = ::pipe2(ends_, O_CLOEXEC) == 0 && fill(ends_[1]);
    } else {
      ok_ = ::openpty(&ends_[0], &ends_[1], nullptr, nullptr, nullptr) == 0 &&
            ::fcntl(ends_[0], F_SETFD, FD_CLOEXEC) == 0 &&
            ::fcntl(ends_[1], F_SETFD, FD_CLOEXEC) == 0 && fill(ends_[1]);
    }
  }
  ~FullOutput() {
    for (const int fd : ends_) {
      if (fd >= 0) ::close(fd);
    }
  }
  FullOutput(const FullOutput&) = delete;
  FullOutput& operator=(const FullOutput&) = delete;

  bool ok() const { return ok_; }
  int program_end() const { return ends_[1]; }

 private:
  // Writes through a descriptor of its own in non-blocking mode until nothing more fits.
  static bool fill(int fd) {
    const int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                           O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0) return false;
    const std::string chunk(512, 'x');
    while (::write(own, chunk.data(), chunk.size()) > 0) {
    }
    const bool full = errno == EAGAIN;
    ::close(own);
    return full && (::fcntl(fd, F_GETFL) & O_NONBLOCK) == 0;
  }

  int ends_[2] = {-1, -1};  // the reader's end (or the terminal's master), the program's
  bool ok_ = false;
};

constexpr std::string_view output_kind_name(FullOutput::Kind kind) {
  return kind == FullOutput::Kind::kPipe ? "a full pipe" : "a full terminal";
}

// Whether `signal` is pending for process `pid` (for the process or its main thread).
bool signal_pending(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const unsigned long long bit = 1ULL << (signal - 1);
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
      if ((std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
    }
  }
  return false;
}

// With standard output full from its start the program starts all the same (the console
// answers, the framework runs) and ends on one stop signal with 0, or at once on a second one
// with 128 + its number.
TEST_F(WebConsoleRun, WithStandardOutputFullFromItsStartItStartsAndEndsOnAStopSignal) {
  for (const auto kind : {FullOutput::Kind::kPipe, FullOutput::Kind::kTerminal}) {
    for (const bool twice : {false, true}) {
      SCOPED_TRACE(std::string(output_kind_name(kind)) + (twice ? ", two signals" : ", one"));
      // What the run before left says nothing of this one.
      fs::remove(url_file());
      fs::remove_all(root_ / "logs");
      FullOutput out(kind);
      ASSERT_TRUE(out.ok()) << std::strerror(errno);
      Child child(exe(), output(), {.args = {"--shell", "web"}, .stdout_fd = out.program_end()});
      std::optional<ConsoleAddress> address;
      ASSERT_TRUE(
          eventually([&] { return (address = ConsoleAddress::read(url_file())).has_value(); }, 30s))
          << said();
      ASSERT_TRUE(eventually([&] { return contains(logged(), kRunning); }, 30s))
          << "the framework did not start; the log:\n"
          << logged() << "\nstderr:\n"
          << said();
      const auto overview = address->invoke(
          "fw_request", {{"method", "GET"}, {"path", "/api/overview"}, {"body", nullptr}});
      ASSERT_TRUE(overview.has_value() && overview->status == 200)
          << (overview ? overview->body : "no answer");

      child.signal(SIGTERM);
      if (twice) {
        // Two signals of a kind pending at once are one: the second goes once the first was
        // taken, while the exit is under way.
        ASSERT_TRUE(eventually([&] { return !signal_pending(child.pid(), SIGTERM); }, 10s));
        child.signal(SIGTERM);
      }
      const auto status = child.wait(twice ? 10s : 20s);
      ASSERT_TRUE(status.has_value()) << "still running after the stop signal\n" << logged();
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == (twice ? 128 + SIGTERM : 0))
          << *status << "\n"
          << logged();
    }
  }
}

// A stop signal that comes while the program sets itself up (here held up by standard output
// full from its start, just after it wrote its console address) ends it: with 0, or with
// 128 + its number on a second signal.
TEST_F(WebConsoleRun, AStopSignalDuringTheSetUpEndsTheProgram) {
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "two signals" : "one signal");
    fs::remove(url_file());
    FullOutput out(FullOutput::Kind::kPipe);
    ASSERT_TRUE(out.ok()) << std::strerror(errno);
    Child child(exe(), output(), {.args = {"--shell", "web"}, .stdout_fd = out.program_end()});
    ASSERT_TRUE(eventually([&] { return fs::exists(url_file()) || !child.running(); }, 30s))
        << said();
    child.signal(SIGTERM);
    if (twice) {
      // Two signals of a kind pending at once are one: the second goes once the first was
      // taken, while the console address still waits for standard output.
      ASSERT_TRUE(eventually([&] { return !signal_pending(child.pid(), SIGTERM); }, 10s));
      child.signal(SIGTERM);
    }
    const auto status = child.wait(twice ? 10s : 20s);
    ASSERT_TRUE(status.has_value()) << "still running after the stop signal\n"
                                    << said() << "\nthe log:\n"
                                    << logged();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == (twice ? 128 + SIGTERM : 0))
        << *status << "\n"
        << said();
    EXPECT_FALSE(fs::exists(url_file())) << "the address of a console that has gone is left";
  }
}

// Under the web shell a failed start-up leaves the console running to show it, also to a page
// opened afterwards.
TEST_F(WebConsoleRun, AFailedStartUpStaysOnShowForTheConsole) {
  fs::create_directories(root_ / "db");
  test::write_file(root_ / "db" / "velkor.db", std::string(4096, 'x'));
  Child child(exe(), output(), {.args = {}});
  std::optional<ConsoleAddress> address;
  ASSERT_TRUE(
      eventually([&] { return (address = ConsoleAddress::read(url_file())).has_value(); }, 30s))
      << said();
  ASSERT_TRUE(eventually([&] { return contains(logged(), "框架初始化失败"); }, 30s)) << said();

  test::RawConnection events(address->port);
  ASSERT_TRUE(events.send(
      "GET /__shell/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(address->port) +
      "\r\nAuthorization: Bearer " + address->token + "\r\n\r\n"));
  EXPECT_TRUE(events.read_until("event: fw-error\ndata: \"存储打开失败: ")) << events.received();
  EXPECT_TRUE(child.running());

  child.signal(SIGTERM);
  const auto status = child.wait(60s);
  ASSERT_TRUE(status.has_value()) << said();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << said();
}

// The console's port is read from the store only after the folders are cleaned (and not at all
// when VELKOR_WEB_PORT is set): what another account linked into db/ is gone before the store
// opens, so their database is not opened in the program's place, and a link at the write-ahead
// log's name does not keep the stored port from being read.
TEST_F(WebConsoleRun, TheStoreOpensForTheConsolesPortOnlyAfterThePlantedEntriesAreGone) {
  const fs::path theirs = dir_.path() / "theirs.db";
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    fs::path link;  // to their file
  };
  const std::vector<Case> cases = {
      {"their database at the database's name, the port from the variable", "0",
       root_ / "db" / "velkor.db"},
      {"a link at the write-ahead log's name, the port from the stored setting", std::nullopt,
       root_ / "db" / "velkor.db-wal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "db");
    fs::remove_all(root_ / "logs");
    fs::create_directories(root_ / "db");
    fs::remove(theirs);
    raw_exec(theirs, "CREATE TABLE theirs(x); INSERT INTO theirs VALUES ('their row');");
    const std::string their_bytes = read_file(theirs);
    seed([](store::Store& s) { ASSERT_TRUE(store::set_setting(s, "ui.web_port", "0")); });
    if (c.link.filename() == "velkor.db") fs::remove(c.link);
    fs::create_symlink(theirs, c.link);
    port_.set(c.variable);

    Child child(exe(), output(), {.args = {"--shell", "web"}});
    std::optional<ConsoleAddress> address;
    ASSERT_TRUE(
        eventually([&] { return (address = ConsoleAddress::read(url_file())).has_value(); }, 30s))
        << said();
    ASSERT_TRUE(eventually([&] { return contains(said(), kRunning); }, 30s)) << said();
    child.signal(SIGTERM);
    ASSERT_TRUE(child.wait(60s).has_value()) << said();

    EXPECT_NE(address->port, kDefaultWebPort) << "the stored port 0 was not read";
    EXPECT_TRUE(read_file(theirs) == their_bytes) << "their database was changed";
    EXPECT_TRUE(contains(
        logged(), "程序目录中的链接或特殊文件已删除 path=" + c.link.string() + " kind=符号链接"))
        << logged();
  }
}

// A run that was killed leaves its console address behind. Once another run holds the folder,
// that address leads nowhere (or to whatever took its port since): it is gone whether this run
// serves a console or not, while a second copy refused by the lock leaves the live run's alone.
TEST_F(WebConsoleRun, AnAddressLeftByAKilledRunGoesOnceAnotherRunHoldsTheFolder) {
  const TakenPort taken;
  ASSERT_FALSE(taken.port().empty());
  const std::string port = taken.port();
  const std::string stale = "http://127.0.0.1:" + port + "/?token=" + std::string(64, 'a') + "\n";

  fs::create_directories(root_ / "data");
  {
    SCOPED_TRACE("without a console");
    write_file(url_file(), stale);
    Child child(exe(), output());
    ASSERT_TRUE(eventually([&] { return contains(said(), kRunning); }, 30s)) << said();
    EXPECT_FALSE(fs::exists(url_file())) << "a headless run keeps " << read_file(url_file());
    child.signal(SIGTERM);
    ASSERT_TRUE(child.wait(60s).has_value()) << said();
  }
  {
    SCOPED_TRACE("a console that cannot listen");
    write_file(url_file(), stale);
    port_.set(port);
    Child child(exe(), output(), {.args = {"--shell", "web"}});
    const auto status = child.wait(30s);
    ASSERT_TRUE(status.has_value()) << said();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << said();
    EXPECT_FALSE(fs::exists(url_file())) << "the refused run left " << read_file(url_file());
  }
  {
    SCOPED_TRACE("a second copy");
    port_.set("0");
    Child first(exe(), output("first.txt"), {.args = {"--shell", "web"}});
    std::optional<ConsoleAddress> served;
    ASSERT_TRUE(
        eventually([&] { return (served = ConsoleAddress::read(url_file())).has_value(); }, 30s))
        << said("first.txt");
    Child second(exe(), output("second.txt"));
    const auto status = second.wait(30s);
    ASSERT_TRUE(status.has_value()) << said("second.txt");
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << said("second.txt");
    EXPECT_EQ(read_file(url_file()), served->url + "\n");
    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait(60s).has_value()) << said("first.txt");
  }
}

// The sockets a restart hands over that no console serves are closed, each said at WARN: all of
// them without the web console, and with it those it does not adopt (a listener of another
// address). A listener left open unserved would hold its clients waiting for the whole run.
TEST_F(WebConsoleRun, HandedOverSocketsThatNoConsoleServesAreClosedAndSaid) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    in_addr_t address;
    std::string shown;  // the address in the log line, before ":<port>"
  };
  const Case cases[] = {
      {"without the web console", {"--shell", "none"}, htonl(INADDR_LOOPBACK), "127.0.0.1"},
      {"with the web console", {"--shell", "web"}, htonl(INADDR_ANY), "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left open across exec, as the process before the restart leaves its listeners.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = c.address;
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string line =
        "重启前交来的套接字未被控制台沿用，已关闭 fd=" + std::to_string(listener) +
        " address=" + c.shown + ":" + std::to_string(ntohs(address.sin_port));
    struct stat info {};
    ASSERT_EQ(::fstat(listener, &info), 0);
    const std::string socket_name = "socket:[" + std::to_string(info.st_ino) + "]";
    std::optional<Child> child;
    {
      ScopedEnv handed("VELKOR_WEB_LISTENERS", std::to_string(listener));
      child.emplace(exe(), output(), ChildOptions{.args = c.args});
    }
    ::close(listener);
    ASSERT_TRUE(eventually([&] { return contains(said(), line) || !child->running(); }, 30s))
        << said();
    EXPECT_TRUE(contains(said(), "WARN velkor_console_lib: " + line)) << said();
    // The number may have been given to another file since: the socket itself is gone.
    std::error_code ignored;
    for (const auto& entry :
         fs::directory_iterator(fs::path("/proc") / std::to_string(child->pid()) / "fd")) {
      EXPECT_NE(fs::read_symlink(entry.path(), ignored).string(), socket_name)
          << "still open as " << entry.path();
    }
    child->signal(SIGTERM);
    ASSERT_TRUE(child->wait(60s).has_value()) << said();
  }
}

TEST_F(WebConsoleRun, ACommandLineOrConsoleItCannotFollowStopsTheProgramBeforeStartUp) {
  // A port another program listens on.
  const TakenPort taken;
  ASSERT_FALSE(taken.port().empty());
  const std::string port = taken.port();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> port;
    int exit_code;
    std::string text;
    bool before_the_folders;  // refused before the program's folders are made
  };
  const std::vector<Case> cases = {
      // Not built, or built but without a display: either way the browser is suggested.
      {"the desktop shell here", {"--shell", "desktop"}, "0", 1, "--shell web", true},
      {"an unknown shell",
       {"--shell=tty"},
       "0",
       2,
       "用法: velkor [--shell web|desktop|none]",
       true},
      {"an unknown argument", {"--verbose"}, "0", 2, "未知参数: --verbose", true},
      // What the operator can change: the variable (no setting is set from outside).
      {"a port in use",
       {},
       port,
       1,
       "控制台端口 " + port + " 已被占用（127.0.0.1:" + port +
           "）。请停止占用它的程序，或用环境变量 VELKOR_WEB_PORT 换一个端口"
           "（0 表示任选空闲端口）。",
       false},
      {"a port that is no number", {"--shell", "web"}, "http", 1, "控制台端口无效", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    port_.set(c.port);
    Child child(exe(), output(), {.args = c.args});
    const auto status = child.wait(30s);
    ASSERT_TRUE(status.has_value()) << said();
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), c.exit_code) << said();
    EXPECT_TRUE(contains(said(), c.text)) << said();
    if (c.before_the_folders) {
      EXPECT_FALSE(fs::exists(root_ / "logs"));
    }
    EXPECT_EQ(logged(), "");  // start-up never ran
    EXPECT_FALSE(fs::exists(url_file()));
  }
}

// "--help" and "--version" are answered on the standard output with exit code 0, before the
// program's folder is touched; any other argument it does not know is still refused with 2.
TEST_F(WebConsoleRun, HelpAndVersionAreAnsweredWithoutStarting) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"help",
       {"--help"},
       0,
       {"用法: velkor [--shell web|desktop|none]\n", "\n  --shell none ", "\n  --version ",
        "\n  VELKOR_WEB_PORT ", "\n  VELKOR_PLATFORM_ENDPOINT ", "\n  VELKOR_PLATFORM_CA_FILE ",
        "\n  NO_COLOR ",
        // The web shell prints the address and opens no browser itself; the variable stands
        // for the store's sealing key, not the data-protection key of XDG_DATA_HOME.
        "\n  --shell web       浏览器控制台：打印其地址，不自行打开浏览器",
        "\n  VELKOR_SECRETBOX_KEY        凭证封装钥（32 字节，hex 或 Base64），代替 "
        "db/secretbox.key\n"}},
      {"help after a shell", {"--shell", "web", "--help"}, 0, {"用法: velkor"}},
      {"version", {"--version"}, 0, {"velkor 1.0.4\n"}},
      {"a short option it does not know", {"-h"}, 2, {"未知参数: -h"}},
      {"a long option it does not know", {"--helpful"}, 2, {"未知参数: --helpful"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(exe(), output(), {.args = c.args});
    const auto status = child.wait(30s);
    ASSERT_TRUE(status.has_value()) << said();
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), c.exit_code) << said();
    for (const auto& text : c.texts) EXPECT_TRUE(contains(said(), text)) << said();
    EXPECT_FALSE(fs::exists(root_ / "logs")) << said();
    EXPECT_EQ(logged(), "");  // start-up never ran
  }
}

// An update server on loopback that serves one archive at /v2.zip.
class ArchiveServer {
 public:
  explicit ArchiveServer(std::string archive) : archive_(std::move(archive)) {
    server_.Get("/v2.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(archive_, "application/zip");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ArchiveServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v2.zip"; }

 private:
  std::string archive_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Another program that waits for a port as it would to take the console's place: it tries to
// bind and listen on 127.0.0.1 and [::1] at the port with SO_REUSEADDR, over and over, and keeps
// what it gets.
class PortSpinner {
 public:
  explicit PortSpinner(std::uint16_t port) : thread_([this, port] { spin(port); }) {}
  ~PortSpinner() { stop(); }
  PortSpinner(const PortSpinner&) = delete;
  PortSpinner& operator=(const PortSpinner&) = delete;

  // Stops spinning; the addresses it listened on, and how many rounds it tried.
  std::pair<std::vector<std::string>, std::uint64_t> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const int fd : held_) ::close(fd);
    held_.clear();
    return {got_, rounds_};
  }

 private:
  void spin(std::uint16_t port) {
    const int on = 1;
    while (!stop_ && got_.empty()) {
      for (const int family : {AF_INET, AF_INET6}) {
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in v4{
            .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
        const bool bound = family == AF_INET
                               ? ::bind(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0
                               : ::bind(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0;
        if (bound && ::listen(fd, 1) == 0) {
          got_.push_back(family == AF_INET ? "127.0.0.1" : "[::1]");
          held_.push_back(fd);
        } else {
          ::close(fd);
        }
      }
      ++rounds_;
    }
  }

  std::atomic<bool> stop_{false};
  std::vector<std::string> got_;
  std::vector<int> held_;
  std::uint64_t rounds_ = 0;
  std::thread thread_;
};

// The program updates itself with the archive of the update notice it holds.
class UpdatingRun : public WebConsoleRun {
 protected:
  // Starts the program with the notice of `archive` stored, and asks it to update once the
  // framework answers (`before_update` is called with the console's port just before). The
  // command's answer.
  json start_and_update(std::optional<Child>& child, const ArchiveServer& server,
                        const std::string& archive,
                        const std::function<void(std::uint16_t)>& before_update = {}) {
    seed([&](store::Store& s) {
      ASSERT_TRUE(store::set_setting(
          s, "platform.update",
          json{{"url", server.url()}, {"sha256", test::sha256_hex(archive)}, {"version", "2.0.0"}}
              .dump()));
      ASSERT_TRUE(store::set_setting(s, "keep", "me"));
    });
    child.emplace(exe(), output(), ChildOptions{.args = {"--shell", "web"}});
    EXPECT_TRUE(
        eventually([&] { return (address_ = ConsoleAddress::read(url_file())).has_value(); }, 30s))
        << said();
    if (!address_) return nullptr;
    const json overview = {{"method", "GET"}, {"path", "/api/overview"}, {"body", nullptr}};
    EXPECT_TRUE(eventually(
        [&] {
          const auto reply = address_->invoke("fw_request", overview);
          return reply && reply->status == 200 && reply->body.starts_with("{\"ok\"");
        },
        30s))
        << said();
    if (before_update) before_update(address_->port);
    const auto reply = address_->invoke(
        "self_update", {{"url", server.url()}, {"sha256", test::sha256_hex(archive)}});
    EXPECT_TRUE(reply);
    return reply ? json::parse(reply->body, nullptr, false) : json();
  }

  // The file's inode: the kept old executable is the very file that ran.
  static ino_t inode(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::string stored(std::string_view key) const {
    auto store = store::open_store(root_ / "db" / "velkor.db");
    if (!store) return "";
    return store::get_setting(**store, key).value_or("");
  }

  std::optional<ConsoleAddress> address_;
};

TEST_F(UpdatingRun, RestartsAsTheNewExecutableWithTheSameArgumentsAndKeepsTheData) {
  const std::string program =
      test::script_of(R"(echo "$$ $*" > "$(dirname "$0")/restarted.txt")", 1000000);
  const std::string archive = test::zip_of({{"VelkorBot/velkor", program}});
  ArchiveServer server(archive);
  const ino_t original = inode(exe());

  std::optional<Child> started;
  EXPECT_EQ(start_and_update(started, server, archive), json({{"ok", nullptr}})) << said();
  ASSERT_TRUE(started);
  Child& child = *started;

  // The same process (execv keeps the id) runs the new executable, after the orderly exit.
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "restarted.txt"); }, 30s)) << said();
  const auto status = child.wait(30s);
  ASSERT_TRUE(status.has_value()) << said();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << said();
  EXPECT_EQ(read_file(root_ / "restarted.txt"), std::to_string(child.pid()) + " --shell web\n");
  EXPECT_TRUE(contains(said(), "程序即将退出 code=0")) << said();

  EXPECT_EQ(read_file(exe()), program);
  EXPECT_EQ(inode(root_ / "velkor.old"), original);
  EXPECT_FALSE(fs::exists(root_ / ".velkor.new"));
  EXPECT_FALSE(fs::exists(root_ / "cache" / "update" / "pkg.zip"));
  EXPECT_EQ(stored("keep"), "me");
}

// Through the restart the console's port stays held: the listening sockets stay open through
// execv and the updated program serves on them, so another program spinning on the port never
// gets it (it would then receive the open pages' requests and the new console address).
TEST_F(UpdatingRun, AnotherProgramSpinningOnTheConsolePortNeverGetsItThroughTheRestart) {
  // The update is this very program, which serves its console again once restarted.
  const std::string archive = test::zip_of({{"velkor", read_file(exe())}});
  ArchiveServer server(archive);
  std::optional<PortSpinner> spinner;
  std::optional<Child> started;
  EXPECT_EQ(start_and_update(started, server, archive,
                             [&](std::uint16_t port) { spinner.emplace(port); }),
            json({{"ok", nullptr}}))
      << said();
  ASSERT_TRUE(started && address_ && spinner) << said();
  Child& child = *started;
  const ConsoleAddress before = *address_;

  // The restarted program writes its own address: a new token.
  std::optional<ConsoleAddress> after;
  ASSERT_TRUE(eventually(
      [&] {
        after = ConsoleAddress::read(url_file());
        return (after && after->token != before.token) || !child.running();
      },
      60s))
      << said();
  const auto [got, rounds] = spinner->stop();
  EXPECT_TRUE(got.empty()) << "another program listened on " << got.front() << ":" << before.port
                           << " during the restart\n"
                           << said();
  EXPECT_GT(rounds, 0u);
  ASSERT_TRUE(child.running()) << said();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->port, before.port);
  const json overview = {{"method", "GET"}, {"path", "/api/overview"}, {"body", nullptr}};
  EXPECT_TRUE(eventually(
      [&] {
        const auto reply = after->invoke("fw_request", overview);
        return reply && reply->status == 200 && reply->body.starts_with("{\"ok\"");
      },
      30s))
      << said();

  child.signal(SIGTERM);
  const auto status = child.wait(60s);
  ASSERT_TRUE(status.has_value()) << said();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << said();
}

TEST_F(UpdatingRun, ANewExecutableThatCannotStartGivesWayToTheOldOne) {
  const std::string archive = test::zip_of({{"velkor", std::string(1000000, '\0')}});
  ArchiveServer server(archive);
  const ino_t original = inode(exe());

  std::optional<Child> started;
  EXPECT_EQ(start_and_update(started, server, archive), json({{"ok", nullptr}})) << said();
  ASSERT_TRUE(started);
  Child& child = *started;
  const std::string first_url = address_ ? address_->url : "";

  // The old executable is back in place and runs again as the same process, with a new address.
  ASSERT_TRUE(eventually(
      [&] {
        const auto again = ConsoleAddress::read(url_file());
        return again && again->url != first_url;
      },
      60s))
      << said();
  EXPECT_TRUE(contains(said(), "新版本无法启动")) << said();
  EXPECT_EQ(inode(exe()), original);
  EXPECT_FALSE(fs::exists(root_ / "velkor.old"));
  EXPECT_TRUE(child.running());
  // Running again: it answers before it is stopped.
  const auto again = ConsoleAddress::read(url_file());
  ASSERT_TRUE(again);
  const json overview = {{"method", "GET"}, {"path", "/api/overview"}, {"body", nullptr}};
  ASSERT_TRUE(eventually(
      [&] {
        const auto reply = again->invoke("fw_request", overview);
        return reply && reply->status == 200 && reply->body.starts_with("{\"ok\"");
      },
      30s))
      << said();

  child.signal(SIGTERM);
  const auto status = child.wait(60s);
  ASSERT_TRUE(status.has_value()) << said();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << said();
}

// The app loading task part-way: a folder app whose start-up waits at a gate the test opens,
// then a developer app and a configured bot still to come.
class GatedLoading : public ProgramRun {
 protected:
  GatedLoading() {
    const auto gate_app = root_ / "apps" / "gate";
    fs::create_directories(gate_app);
    fs::copy_file(fs::path(VELKOR_TEST_APPS_DIR) / "libvelkor_test_init_gate.so",
                  gate_app / "gate.so");
    std::ofstream(gate_app / "manifest.json")
        << R"({"name":"gate","version":"1.0.0","entry":{"linux":"./gate.so"}})";
    fs::create_directories(root_ / "dev");
    fs::copy(VELKOR_ECHO_APP_DIR, root_ / "dev" / "echo", fs::copy_options::recursive);
    seed([](store::Store& s) {
      ASSERT_TRUE(store::set_setting(s, "fw.dev_mode", "1"));
      ASSERT_TRUE(admin::persist_created_bot(s, kBot, "app-secret", 1 << 25, false));
    });
    platform_.on_token("token-1");
  }

  // Starts the program and waits until the gate app's start-up waits at the gate.
  void start_and_reach_the_gate(std::optional<Child>& child) {
    child.emplace(exe(), output());
    ASSERT_TRUE(child->started());
    ASSERT_TRUE(eventually([&] { return fs::exists(gate_.string() + ".entered"); }, 30s)) << said();
  }
  void stop_and_see_it_logged(Child& child) {
    child.signal(SIGTERM);
    ASSERT_TRUE(eventually([&] { return contains(said(), "收到停止信号"); }, 30s)) << said();
  }

  FakeQqOpenApi platform_;
  fs::path gate_ = dir_.path() / "gate";
  ScopedEnv gate_env_{"VELKOR_TEST_INIT_GATE", gate_.string()};
  ScopedEnv platform_api_{"VELKOR_QQ_API_BASE", platform_.base_url()};
  ScopedEnv platform_sandbox_{"VELKOR_QQ_SANDBOX_API_BASE", platform_.base_url()};
  ScopedEnv platform_token_{"VELKOR_QQ_TOKEN_URL", platform_.token_url()};
};

TEST_F(GatedLoading, AStopDuringAppLoadingLoadsNoMoreAppsAndStartsNoBot) {
  std::optional<Child> child;
  start_and_reach_the_gate(child);
  stop_and_see_it_logged(*child);
  std::ofstream(gate_).close();

  const auto status = child->wait(60s);
  ASSERT_TRUE(status.has_value()) << said();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const auto logs = logged();
  EXPECT_TRUE(contains(logs, "程序正在停止，应用与会话不再加载")) << logs;
  EXPECT_FALSE(contains(logs, "开发中应用已加载")) << logs;
  EXPECT_FALSE(contains(logs, "机器人会话已启动")) << logs;
  EXPECT_TRUE(platform_.requests().empty()) << platform_.requests().front().path;
}

TEST_F(GatedLoading, ASecondSignalWhileTheExitWaitsForLoadingEndsTheProcessAtOnce) {
  struct Case {
    int second;
    int code;
    const char* name;
  };
  for (const auto& c : {Case{SIGTERM, 143, "SIGTERM"}, Case{SIGINT, 130, "SIGINT"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(gate_.string() + ".entered");
    fs::remove_all(root_ / "logs");
    std::optional<Child> child;
    start_and_reach_the_gate(child);
    stop_and_see_it_logged(*child);

    child->signal(c.second);
    const auto status = child->wait(10s);  // the gate stays shut: only the signal ends it
    ASSERT_TRUE(status.has_value()) << "the second signal was swallowed\n" << said();
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), c.code);
    EXPECT_TRUE(contains(logged(), std::string("再次收到停止信号，立即退出 signal=") + c.name))
        << logged();
  }
}

// The real program behind its web shell, driven as its pages drive it: every request is the
// native command fw_request.
class ProgramConsole final : public ConsoleDriver {
 public:
  ProgramConsole(fs::path root, fs::path output)
      : root_(std::move(root)), output_(std::move(output)) {}

  // Returns once the program serves its console and its app loading task has loaded the apps
  // and started every configured bot.
  void start() override {
    fs::remove(root_ / "data" / "console.url");
    const std::string before = read_logs(root_ / "logs");
    child_.emplace(root_ / "velkor", output_, ChildOptions{.args = {}});
    ASSERT_TRUE(eventually(
        [&] {
          return (address_ = ConsoleAddress::read(root_ / "data" / "console.url")).has_value();
        },
        30s))
        << read_file(output_);
    std::size_t configured = 0;
    ASSERT_TRUE(eventually(
        [&] {
          const auto overview = request("GET", "/api/overview", std::nullopt);
          if (!overview) return false;
          configured = json::parse(*overview).at("bots").size();
          return true;
        },
        30s))
        << read_file(output_);
    ASSERT_TRUE(eventually(
        [&] {
          const std::string now = read_logs(root_ / "logs");
          return occurrences(now, "应用加载完成") > occurrences(before, "应用加载完成") &&
                 occurrences(now, "机器人会话已启动") >=
                     occurrences(before, "机器人会话已启动") + configured;
        },
        30s))
        << read_file(output_);
  }
  void stop() override {
    child_->signal(SIGTERM);
    const auto status = child_->wait(60s);
    ASSERT_TRUE(status.has_value()) << read_file(output_);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    child_.reset();
  }
  std::expected<std::string, std::string> request(std::string method, std::string path,
                                                  std::optional<std::string> body) override {
    const json args = {{"method", method}, {"path", path}, {"body", body ? json(*body) : json()}};
    const auto reply = address_->invoke("fw_request", args);
    if (!reply || reply->status != 200) return std::unexpected(std::string("no reply"));
    const json answer = json::parse(reply->body, nullptr, false);
    if (answer.contains("ok") && answer["ok"].is_string()) return answer["ok"].get<std::string>();
    return std::unexpected(answer.value("err", reply->body));
  }
  fs::path root() const override { return root_; }

 private:
  fs::path root_;
  fs::path output_;
  std::optional<Child> child_;
  std::optional<ConsoleAddress> address_;
};

// A bot's whole life through the console of the real program: created, it connects and the echo
// app answers; its secret changes; it is stopped; the program restarts and finds it configured;
// it is deleted and stays gone after another restart. Its AppSecret is never in the clear in the
// database or the log files.
TEST_F(WebConsoleRun, ABotsLifeThroughTheConsoleSurvivesRestarts) {
  const std::string first_secret = "Program-Secret-One-5530";
  const std::string second_secret = "Program-Secret-Two-8164";
  LifecyclePlatform platform;
  const auto endpoints = platform.endpoints();
  ScopedEnv api("VELKOR_QQ_API_BASE", endpoints.api_base);
  ScopedEnv sandbox("VELKOR_QQ_SANDBOX_API_BASE", endpoints.sandbox_api_base);
  ScopedEnv token("VELKOR_QQ_TOKEN_URL", endpoints.token_url);
  ASSERT_NO_FATAL_FAILURE(test::prepare_program_folder(root_, VELKOR_ECHO_APP_DIR));
  ProgramConsole console(root_, output());

  ASSERT_NO_FATAL_FAILURE(console.start());
  EXPECT_TRUE(listed_bots(console).empty());
  expect_reply(console, "/api/bots/create",
               {{"bot_id", kBot}, {"app_secret", first_secret}, {"intents", 1 << 25}}, true,
               "已创建并启动会话");
  ASSERT_TRUE(wait_for_echoes(platform, 1)) << said();
  EXPECT_EQ(platform.echoes()[0], "hello 0 @M0");

  expect_reply(console, "/api/bots/update", {{"bot_id", kBot}, {"app_secret", second_secret}}, true,
               "已更新: secret");
  ASSERT_TRUE(wait_for_echoes(platform, 2)) << said();
  expect_reply(console, "/api/bots/control", {{"bot_id", kBot}, {"action", "stop"}}, true,
               "已停止");
  ASSERT_NO_FATAL_FAILURE(console.stop());

  ASSERT_NO_FATAL_FAILURE(console.start());
  EXPECT_EQ(listed_bots(console), std::vector<std::string>{std::string(kBot)});
  ASSERT_TRUE(wait_for_echoes(platform, 3)) << said();
  EXPECT_EQ(platform.token_secrets().back(), second_secret) << "the restored secret";
  expect_reply(console, "/api/bots/delete", {{"bot_id", kBot}}, true, "已删除");
  ASSERT_NO_FATAL_FAILURE(console.stop());

  const int connections = platform.gateway.connections();
  ASSERT_NO_FATAL_FAILURE(console.start());
  EXPECT_TRUE(listed_bots(console).empty());
  ASSERT_NO_FATAL_FAILURE(console.stop());
  EXPECT_EQ(platform.gateway.connections(), connections);

  const std::string kept = kept_bytes(root_) + said();
  EXPECT_NE(kept.find("机器人会话已启动"), std::string::npos) << "the logs were read";
  for (const auto& secret : {first_secret, second_secret}) {
    EXPECT_EQ(kept.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace velkor::console
