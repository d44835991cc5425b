// The real program stopped while messages stream in and apps answer them: whichever way it ends
// (a stop signal, or a second one while the exit waits for an app), the database folder is left
// holding the database file alone, and that file alone holds every row the program wrote.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "admin/bot_config.h"
#include "console/src/testing/child_process_test_support.h"
#include "console/src/testing/console_test_support.h"
#include "core/clock.h"
#include "core/log_file.h"
#include "store/settings.h"
#include "store/store.h"
#include "testing/eventually.h"
#include "testing/fake_gateway.h"
#include "testing/fake_qq_openapi.h"
#include "testing/gateway_frames.h"
#include "testing/store_test_support.h"

namespace velkor::console {
namespace {

using namespace velkor::test;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kBot = "102030405";
constexpr std::string_view kReplies = "/v2/groups/G1/messages";

// Group messages n, n+1, ... that @-mention the bot, `count` of them.
std::vector<std::string> message_frames(int n, int count) {
  std::vector<std::string> frames;
  for (const int end = n + count; n < end; ++n) {
    frames.push_back(json{{"op", 0},
                          {"s", n + 2},
                          {"t", "GROUP_AT_MESSAGE_CREATE"},
                          {"id", "E" + std::to_string(n)},
                          {"d",
                           {{"id", "M" + std::to_string(n)},
                            {"group_openid", "G1"},
                            {"content", " hello " + std::to_string(n) + " "},
                            {"author", {{"member_openid", "U1"}}}}}}
                         .dump());
  }
  return frames;
}

// Hello, READY after the Identify, then group messages, some 1,000 a second, until `stop` is set
// or 30,000 went out.
FakeGateway::Script streaming_platform(std::shared_ptr<std::atomic<bool>> stop) {
  return [stop](FakeGatewayConnection& c) -> boost::asio::awaitable<void> {
    const std::chrono::milliseconds identify_limit = 30s;
    const std::chrono::milliseconds pace = 20ms;
    co_await c.send_text(hello_frame());
    if (!co_await c.next_text(identify_limit)) co_return;
    co_await c.send_text(ready_frame());
    constexpr int kBatch = 20;
    for (int n = 0; !stop->load() && n < 30000; n += kBatch) {
      co_await c.send_texts(message_frames(n, kBatch));
      (void)co_await c.next_text(pace);  // the pace (a heartbeat may cut it short)
    }
  };
}

// "<name>:<size>" of every file in `folder` but `keep`, in name order.
std::string files_beside(const fs::path& folder, std::string_view keep) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name == keep) continue;
    std::error_code ec;
    const auto size = entry.is_regular_file(ec) ? entry.file_size(ec) : 0;
    found.push_back(name + ":" + std::to_string(size));
  }
  std::sort(found.begin(), found.end());
  std::string out;
  for (const auto& name : found) out += (out.empty() ? "" : " ") + name;
  return out;
}

// Nothing beside the database file but its log left empty (and the log's index, which SQLite
// rebuilds from the log): no row journal, no row in a log.
bool nothing_but_an_empty_log(const std::string& beside) {
  return beside.empty() || beside == "velkor.db-wal:0" ||
         (beside.starts_with("velkor.db-shm:") && beside.ends_with(" velkor.db-wal:0"));
}

// A program folder with the sample echo app in developer mode and one bot, against a fake
// platform that streams group messages and answers every reply after a short while.
class ProgramUnderTraffic : public ::testing::Test {
 protected:
  ProgramUnderTraffic() {
    fs::create_directories(root_ / "db");
    fs::create_directories(root_ / "dev");
    fs::copy_file(VELKOR_PROGRAM, root_ / "velkor");
    fs::copy(VELKOR_ECHO_APP_DIR, root_ / "dev" / "echo", fs::copy_options::recursive);
    gateway_.on_connection(streaming_platform(stop_));
    platform_.on_token("token-1");
    platform_.on("GET", "/gateway", ScriptedReply::json(200, {{"url", gateway_.url()}}));
    platform_.on("GET", "/users/@me", ScriptedReply::json(200, {{"username", "echo-bot"}}));
    // Each reply is answered after a while, so that one is under way whenever the stop comes.
    auto reply = ScriptedReply::json(200, {{"id", "R1"}, {"timestamp", 1700000000}});
    reply.delay = 10ms;
    platform_.on("POST", kReplies, reply);
    auto store = store::open_store(database());
    EXPECT_TRUE(store) << store.error().to_string();
    if (!store) return;
    EXPECT_TRUE(store::set_setting(**store, "fw.dev_mode", "1"));
    EXPECT_TRUE(admin::persist_created_bot(**store, kBot, "app-secret", 1 << 25, false));
  }
  ~ProgramUnderTraffic() override { stop_->store(true); }

  fs::path database() const { return root_ / "db" / "velkor.db"; }

  // An app folder apps/<name> holding the test app `library` with `manifest_extra` appended to
  // its manifest's members.
  void add_folder_app(const std::string& name, const std::string& library,
                      const std::string& manifest_extra = "") const {
    const auto folder = root_ / "apps" / name;
    fs::create_directories(folder);
    fs::copy_file(fs::path(VELKOR_TEST_APPS_DIR) / library, folder / "app.so");
    std::ofstream(folder / "manifest.json")
        << R"({"name":")" << name << R"(","version":"1.0.0","entry":{"linux":"./app.so"})"
        << manifest_extra << "}";
  }
  std::string said() const { return read_file(dir_.path() / "output.txt"); }

  // The shutdown gate of the test apps (VELKOR_TEST_SHUTDOWN_GATE), never opened: an app's
  // shutdown waits its 30 s there.
  fs::path gate() const { return dir_.path() / "gate"; }
  // Stops the running `child` with SIGTERM, and once an app's shutdown waits at the gate with a
  // second one, which must end the program with 143.
  void stop_twice_while_a_shutdown_waits(Child& child) {
    child.signal(SIGTERM);
    ASSERT_TRUE(eventually([&] { return fs::exists(gate().string() + ".entered"); }, 30s))
        << said();
    child.signal(SIGTERM);
    const auto status = child.wait(20s);
    ASSERT_TRUE(status.has_value()) << "the second signal was swallowed\n" << said();
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << *status << "\n"
                                                                             << said();
  }

  // Starts the program and returns once the platform has taken `replies` replies.
  void start_and_wait_for_replies(std::optional<Child>& child, std::size_t replies) {
    child.emplace(root_ / "velkor", dir_.path() / "output.txt");
    ASSERT_TRUE(child->started());
    ASSERT_TRUE(eventually(
        [&] { return platform_.count("POST", kReplies) >= replies || !child->running(); }, 60s));
    ASSERT_TRUE(child->running()) << said();
  }

  // Another process takes the database's write lock under traffic, and holds it while 100 more
  // replies go out: their rows stay journalled, the writes waiting for the lock.
  void hold_the_database_while_replies_go_on(std::optional<Child>& child,
                                             std::optional<WriteLockHolder>& holder) {
    start_and_wait_for_replies(child, 200);
    holder.emplace(database());
    ASSERT_TRUE(holder->held()) << holder->error();
    const std::size_t before = platform_.count("POST", kReplies);
    ASSERT_TRUE(eventually([&] { return platform_.count("POST", kReplies) >= before + 100; }, 30s))
        << said();
  }

  // The line of the log file that says what the store's close left, or what fails.
  std::string what_the_close_left() const {
    const std::string logged = read_logs(root_ / "logs");
    const auto line = logged.find("关闭数据库时留下了");
    if (line == std::string::npos) {
      ADD_FAILURE() << "no line says what the close left; the log ends:\n"
                    << logged.substr(logged.size() - std::min<std::size_t>(logged.size(), 4000));
      return {};
    }
    EXPECT_NE(logged.rfind("WARN", line), std::string::npos);
    return logged.substr(line, logged.find('\n', line) - line);
  }

  // Sends SIGTERM and waits for the program to end with code 0.
  void stop_and_expect_a_clean_exit(Child& child) {
    child.signal(SIGTERM);
    const auto status = child.wait(60s);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << said();
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << said();
  }

  // The database folder after the program ended: the file alone, with every reply the
  // platform took before the stop as a row sent, and every row the whole folder holds.
  void expect_the_database_file_alone_holds_every_row(std::size_t acknowledged) {
    stop_->store(true);
    const std::string beside = files_beside(root_ / "db", "velkor.db");
    EXPECT_TRUE(nothing_but_an_empty_log(beside)) << "beside the database file: " << beside;
    const auto sent = count_in_file_alone(
        database(), scratch_.path(),
        "SELECT COUNT(*) FROM message_log WHERE direction = 'out' AND status = 'sent'");
    EXPECT_GE(sent, static_cast<std::int64_t>(acknowledged))
        << "replies the platform took before the stop, missing from the database file alone";
    const auto alone =
        count_in_file_alone(database(), scratch_.path(), "SELECT COUNT(*) FROM message_log");
    // The whole folder, as the next start reads it (its log and its row journal included).
    auto whole = store::open_store(database());
    ASSERT_TRUE(whole) << whole.error().to_string();
    const auto in_folder = (*whole)->with_read_connection(
        [](store::Connection& db) -> std::expected<std::int64_t, store::StoreError> {
          auto stmt = db.prepare("SELECT COUNT(*) FROM message_log");
          if (!stmt) return std::unexpected(stmt.error());
          if (auto row = stmt->step(); !row) return std::unexpected(row.error());
          return stmt->column_int64(0);
        });
    ASSERT_TRUE(in_folder) << in_folder.error().to_string();
    EXPECT_EQ(alone, *in_folder) << "rows the folder holds beside the database file";
  }

  TempDir dir_;
  TempDir scratch_;
  fs::path root_ = dir_.path() / "velkor-home";
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  FakeGateway gateway_;
  FakeQqOpenApi platform_;
  ScopedEnv xdg_{"XDG_DATA_HOME", (dir_.path() / "xdg").string()};
  ScopedEnv api_{"VELKOR_QQ_API_BASE", platform_.base_url()};
  ScopedEnv sandbox_{"VELKOR_QQ_SANDBOX_API_BASE", platform_.base_url()};
  ScopedEnv token_{"VELKOR_QQ_TOKEN_URL", platform_.token_url()};
  ScopedEnv no_colour_{"NO_COLOR", "1"};
  ScopedEnv pubkey_{"VELKOR_PLATFORM_PUBKEY", std::nullopt};
};

TEST_F(ProgramUnderTraffic, AStopWhileRepliesAreUnderWayLeavesEveryRowInTheDatabaseFileAlone) {
  std::optional<Child> child;
  start_and_wait_for_replies(child, 200);
  const std::size_t acknowledged = platform_.count("POST", kReplies);
  ASSERT_NO_FATAL_FAILURE(stop_and_expect_a_clean_exit(*child));
  expect_the_database_file_alone_holds_every_row(acknowledged);
}

// Folders planted at the names of the first row journal file (where every run starts) and of
// today's log file are moved aside at start-up and said in the log file: every message taken
// in and every reply sent before the stop is in the message log.
TEST_F(ProgramUnderTraffic, FoldersAtTheJournalsAndTheLogsFileNamesAreMovedAsideAndNoRowIsLost) {
  const fs::path journal = root_ / "db" / "velkor.db-rows-1";
  const fs::path today_log =
      root_ / "logs" / log::daily_file_name("velkor-console.log", core::now_ms());
  fs::create_directories(journal);
  fs::create_directories(today_log);
  std::optional<Child> child;
  start_and_wait_for_replies(child, 50);
  const std::size_t acknowledged = platform_.count("POST", kReplies);
  ASSERT_NO_FATAL_FAILURE(stop_and_expect_a_clean_exit(*child));
  stop_->store(true);

  auto store = store::open_store(database());
  ASSERT_TRUE(store) << store.error().to_string();
  // The rows of the message log that `where` picks, as text (an error says so).
  const auto count = [&](const std::string& where) {
    return query_column(**store, "SELECT COUNT(*) FROM message_log WHERE " + where);
  };
  const std::string in = count("direction = 'in'");
  const std::string sent = count("direction = 'out' AND status = 'sent'");
  const std::string seen = "messages in, then replies sent: " + in + " " + sent +
                           "; replies the platform took " + std::to_string(acknowledged);
  EXPECT_GE(std::strtoll(in.c_str(), nullptr, 10), static_cast<long long>(acknowledged)) << seen;
  EXPECT_GE(std::strtoll(sent.c_str(), nullptr, 10), static_cast<long long>(acknowledged)) << seen;
  const auto aside = [](const fs::path& planted) {
    return planted.parent_path() / ("moved-" + planted.filename().string());
  };
  for (const fs::path& planted : {journal, today_log}) {
    ASSERT_FALSE(fs::is_directory(fs::symlink_status(planted)))
        << "a folder still stands at " << planted << "\n"
        << said();
    EXPECT_TRUE(fs::is_directory(aside(planted))) << aside(planted);
  }
  const std::string logged = read_logs(root_ / "logs");
  for (const fs::path& planted : {journal, today_log}) {
    EXPECT_NE(logged.find("程序自用的文件名被占用，原有条目已改名移开 path=" + planted.string() +
                          " moved_to=" + aside(planted).string() + " kind=目录"),
              std::string::npos)
        << planted << "\n"
        << logged << "\n"
        << said();
  }
}

// The exit waits for an app whose shutdown does not return; a second signal ends the process at
// once, the store closed first.
TEST_F(ProgramUnderTraffic, ASecondSignalWhileTheExitWaitsForAnAppClosesTheStoreFirst) {
  add_folder_app("gate", "libvelkor_test_shutdown_gate.so");
  ScopedEnv gate_env("VELKOR_TEST_SHUTDOWN_GATE", gate().string());
  std::optional<Child> child;
  start_and_wait_for_replies(child, 200);
  const std::size_t acknowledged = platform_.count("POST", kReplies);
  ASSERT_NO_FATAL_FAILURE(stop_twice_while_a_shutdown_waits(*child));
  expect_the_database_file_alone_holds_every_row(acknowledged);
}

// An app whose library stays mapped ends the process at once after the unloading, the store
// closed first.
TEST_F(ProgramUnderTraffic, AnExitAtOnceForAnAppThatStaysLoadedClosesTheStoreFirst) {
  add_folder_app("keeper", "libvelkor_test_echo.so", R"(,"persist":true)");
  std::optional<Child> child;
  start_and_wait_for_replies(child, 200);
  const std::size_t acknowledged = platform_.count("POST", kReplies);
  ASSERT_NO_FATAL_FAILURE(stop_and_expect_a_clean_exit(*child));
  const std::string logged = read_logs(root_ / "logs");
  ASSERT_NE(logged.find("常驻应用已逻辑卸载（动态库保留，不 dlclose） app=keeper"),
            std::string::npos)
      << logged;
  expect_the_database_file_alone_holds_every_row(acknowledged);
}

// An app that stays loaded and replies from threads of its own, which go on sending after its
// shutdown: whichever way the program ends, a reply the platform received has its row in the
// database file alone (a send refused once the exit began is no fault).
class AppThreadsReplying : public ProgramUnderTraffic {
 protected:
  AppThreadsReplying() { add_folder_app("keeper", "libvelkor_test_thread_reply.so", kResident); }
  static constexpr char kResident[] =
      R"(,"persist":true,"subscribe":["GROUP_AT_MESSAGE_CREATE"],"capabilities":["send"])";
};

TEST_F(AppThreadsReplying, AStopLeavesARowForEveryReplyThePlatformReceived) {
  std::optional<Child> child;
  start_and_wait_for_replies(child, 300);
  ASSERT_NO_FATAL_FAILURE(stop_and_expect_a_clean_exit(*child));
  expect_the_database_file_alone_holds_every_row(platform_.count("POST", kReplies));
}

TEST_F(AppThreadsReplying, ASecondSignalDuringTheAppsShutdownLeavesARowForEveryReceivedReply) {
  ScopedEnv gate_env("VELKOR_TEST_SHUTDOWN_GATE", gate().string());
  std::optional<Child> child;
  start_and_wait_for_replies(child, 300);
  ASSERT_NO_FATAL_FAILURE(stop_twice_while_a_shutdown_waits(*child));
  expect_the_database_file_alone_holds_every_row(platform_.count("POST", kReplies));
}

// Another process holds the database's write lock while the program stops: the store's close
// waits for it a bounded time and says what it leaves for the next start; a second signal ends
// the program within a few seconds, whatever it was waiting for.
TEST_F(ProgramUnderTraffic, AStopWhileAnotherProcessHoldsTheDatabaseSaysWhatTheCloseLeft) {
  std::optional<Child> child;
  std::optional<WriteLockHolder> holder;
  ASSERT_NO_FATAL_FAILURE(hold_the_database_while_replies_go_on(child, holder));
  ASSERT_NO_FATAL_FAILURE(stop_and_expect_a_clean_exit(*child));
  const std::string warned = what_the_close_left();
  EXPECT_NE(warned.find("消息日志暂存文件中的"), std::string::npos) << warned;
  EXPECT_NE(warned.find("未清空的预写日志（WAL）"), std::string::npos) << warned;
}

TEST_F(ProgramUnderTraffic, ASecondSignalEndsTheProgramWhileAnotherProcessHoldsTheDatabase) {
  std::optional<Child> child;
  std::optional<WriteLockHolder> holder;
  ASSERT_NO_FATAL_FAILURE(hold_the_database_while_replies_go_on(child, holder));
  child->signal(SIGTERM);
  // The second signal comes while the close waits for the lock, or before it begins.
  ASSERT_TRUE(eventually([&] { return said().find("程序即将退出") != std::string::npos; }, 30s))
      << said();
  child->signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  const auto status = child->wait(20s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value()) << "the second signal was swallowed\n" << said();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << *status << "\n"
                                                                           << said();
  EXPECT_LT(took, 3s) << "gone " << std::chrono::duration_cast<std::chrono::milliseconds>(took)
                      << " after the second signal\n"
                      << said();
  // The exit at once still writes the log file out, and with it what the close left.
  EXPECT_NE(read_logs(root_ / "logs").find("再次收到停止信号，立即退出"), std::string::npos);
  EXPECT_NE(what_the_close_left().find("消息日志暂存文件中的"), std::string::npos);
}

// Standard output a pipe nobody reads, filled by the log lines of the traffic (as with
// "velkor --shell none | less" once less stops reading): a stop signal still ends the program,
// which waits for the console a bounded time, and a second one ends it at once; either way the
// log file says how many console lines were dropped, exactly the lines of the log file that
// never reached standard output.
class ProgramWithAStalledOutput : public ProgramUnderTraffic {
 protected:
  ~ProgramWithAStalledOutput() override {
    for (const int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Starts the program with standard output into the pipe, and returns once the pipe is full
  // and the platform has taken 100 replies more.
  void start_with_a_full_output(std::optional<Child>& child) {
    ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0) << std::strerror(errno);
    child.emplace(root_ / "velkor", dir_.path() / "output.txt",
                  ChildOptions{.stdout_fd = pipe_[1]});
    ASSERT_TRUE(child->started());
    const int capacity = ::fcntl(pipe_[0], F_GETPIPE_SZ);
    int unread = 0;
    ASSERT_TRUE(eventually(
        [&] {
          ::ioctl(pipe_[0], FIONREAD, &unread);
          return unread >= capacity - capacity / 8 || !child->running();
        },
        60s))
        << "the pipe holds " << unread << " bytes of " << capacity << "\n"
        << said();
    ASSERT_TRUE(child->running()) << said();
    const std::size_t before = platform_.count("POST", kReplies);
    ASSERT_TRUE(eventually([&] { return platform_.count("POST", kReplies) >= before + 100; }, 30s))
        << said();
  }

  // The console lines the log file says were dropped in the text `said`, summed over the lines
  // that say it.
  std::uint64_t dropped_said(std::string_view said) const {
    const std::string logged = read_logs(root_ / "logs");
    std::uint64_t sum = 0;
    for (auto at = logged.find(said); at != std::string::npos; at = logged.find(said, at + 1)) {
      sum += std::strtoull(logged.c_str() + at + said.size(), nullptr, 10);
    }
    return sum;
  }
  static constexpr std::string_view kBlocked = "控制台输出受阻，未能输出的日志行已丢弃 count=";
  static constexpr std::string_view kGivenUp =
      "程序停止时放弃了控制台输出，未输出的日志行已丢弃 count=";

  // Once the program has ended: the counts the log file says equal the lines of the log file
  // that are not among the whole lines the pipe took (lines saying a count aside), and there
  // are some.
  void expect_the_counts_to_equal_the_lines_missed() {
    ::close(std::exchange(pipe_[1], -1));
    std::string took;
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;) took.append(buffer, n);
    std::multiset<std::string> out;
    std::istringstream took_lines(took);
    for (std::string line; std::getline(took_lines, line);) out.insert(line);
    std::istringstream logged(read_logs(root_ / "logs"));
    std::uint64_t missed = 0;
    std::uint64_t lines = 0;
    for (std::string line; std::getline(logged, line);) {
      if (line.find(kBlocked) != std::string::npos || line.find(kGivenUp) != std::string::npos) {
        continue;
      }
      ++lines;
      const auto found = out.find(line);
      if (found == out.end()) {
        ++missed;
      } else {
        out.erase(found);
      }
    }
    const auto blocked = dropped_said(kBlocked);
    const auto given_up = dropped_said(kGivenUp);
    EXPECT_GT(missed, 0u) << "of " << lines << " lines\n" << log_tail();
    EXPECT_EQ(blocked + given_up, missed)
        << "the log file says " << blocked << " dropped while standard output was blocked and "
        << given_up << " given up by the stop; of its " << lines << " lines, " << missed
        << " never reached standard output\n"
        << log_tail();
  }
  std::string log_tail() const {
    const std::string logged = read_logs(root_ / "logs");
    return logged.substr(logged.size() - std::min<std::size_t>(logged.size(), 4000));
  }

  int pipe_[2] = {-1, -1};
};

TEST_F(ProgramWithAStalledOutput, AStopSignalEndsItAndTheLogFileCountsTheLinesDropped) {
  std::optional<Child> child;
  ASSERT_NO_FATAL_FAILURE(start_with_a_full_output(child));
  ASSERT_NO_FATAL_FAILURE(stop_and_expect_a_clean_exit(*child));
  expect_the_counts_to_equal_the_lines_missed();
}

TEST_F(ProgramWithAStalledOutput, ASecondStopSignalEndsItAtOnce) {
  std::optional<Child> child;
  ASSERT_NO_FATAL_FAILURE(start_with_a_full_output(child));
  child->signal(SIGTERM);
  ASSERT_TRUE(eventually(
      [&] { return read_logs(root_ / "logs").find("程序即将退出") != std::string::npos; }, 30s))
      << log_tail() << "\n"
      << said();
  child->signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  const auto status = child->wait(20s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value()) << "the second signal was swallowed\n" << log_tail();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << *status << "\n"
                                                                           << said();
  EXPECT_LT(took, 3s) << "gone " << std::chrono::duration_cast<std::chrono::milliseconds>(took)
                      << " after the second signal";
  expect_the_counts_to_equal_the_lines_missed();
}

// An app that stays loaded and replies from threads of its own, which go on sending (and the
// program on logging) through the exit: the counts still equal the lines missed.
TEST_F(ProgramWithAStalledOutput, AnAppLoggingFromItsOwnThreadsThroughTheExitMissesNoCount) {
  add_folder_app(
      "keeper", "libvelkor_test_thread_reply.so",
      R"(,"persist":true,"subscribe":["GROUP_AT_MESSAGE_CREATE"],"capabilities":["send"])");
  std::optional<Child> child;
  ASSERT_NO_FATAL_FAILURE(start_with_a_full_output(child));
  ASSERT_NO_FATAL_FAILURE(stop_and_expect_a_clean_exit(*child));
  expect_the_counts_to_equal_the_lines_missed();
}

// The lines that end the program say what happened: after a second signal, each line that says
// the program ends carries the code it ends with, whichever came first. An app whose shutdown
// waits at its gate holds the exit; the gate opens just after the second signal, so that the
// exit's own end meets the exit at once.
TEST_F(ProgramUnderTraffic, AfterASecondSignalTheExitLinesCarryTheCodeTheProcessEndsWith) {
  add_folder_app("gate", "libvelkor_test_shutdown_gate.so");
  ScopedEnv gate_env("VELKOR_TEST_SHUTDOWN_GATE", gate().string());
  std::optional<WriteLockHolder> holder;
  std::optional<Child> child;
  start_and_wait_for_replies(child, 100);
  // The exit at once waits for the database this long, while the exit goes on.
  holder.emplace(database());
  ASSERT_TRUE(holder->held()) << holder->error();
  child->signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return fs::exists(gate().string() + ".entered"); }, 30s)) << said();
  child->signal(SIGTERM);
  ASSERT_TRUE(eventually(
      [&] { return read_logs(root_ / "logs").find("再次收到停止信号") != std::string::npos; }, 10s))
      << said();
  std::ofstream(gate()) << "open";
  const auto status = child->wait(20s);
  ASSERT_TRUE(status.has_value()) << "the second signal was swallowed\n" << said();
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  const int code = WEXITSTATUS(*status);
  EXPECT_EQ(code, 128 + SIGTERM) << said();
  const std::string logged = read_logs(root_ / "logs");
  const std::string said_code = "程序即将退出 code=";
  for (auto at = logged.find(said_code); at != std::string::npos;
       at = logged.find(said_code, at + 1)) {
    EXPECT_EQ(std::atoi(logged.c_str() + at + said_code.size()), code)
        << logged.substr(at, logged.find('\n', at) - at);
  }
}

}  // namespace
}  // namespace velkor::console
