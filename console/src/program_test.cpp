// The real program, copied into a temporary folder (its root is the folder of its executable),
// against the fake QQ platform on loopback, with the sample echo app in developer mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "admin/bot_config.h"
#include "console/src/test_support.h"
#include "store/settings.h"
#include "testing/fake_gateway.h"
#include "testing/fake_qq_openapi.h"

// The child receives this process's environment through environ, including the ScopedEnv values
// set before the spawn.
extern char** environ;

namespace velkor::console {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;
using velkor::testing::FakeGateway;
using velkor::testing::FakeGatewayConnection;
using velkor::testing::FakeQqOpenApi;
using velkor::testing::ScriptedReply;

constexpr std::string_view kBot = "102030405";

// A child process that is killed if the test leaves it running.
class Child {
 public:
  // Standard output goes to `output`, created or truncated, and standard error is duplicated onto
  // it, so both streams land in one file. The working directory is the executable's folder. A
  // failed spawn leaves pid_ at -1, which started() reports.
  Child(const fs::path& exe, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, exe.parent_path().c_str());
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Only a child that was never reaped is killed. It is then reaped as well, so no zombie outlives
  // the test.
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The wait status once the process has ended, waiting at most `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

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

// Any text received within 30 s is taken as the Identify, and its content is not checked. After
// that, reads continue until a read fails or 60 s pass idle, which keeps the connection open.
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
  // The program runs from a copy, so its executable's folder, and hence its root, is the temporary
  // folder.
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
    // The store is opened in its own scope, so it is closed again before the program starts and
    // opens the same database file.
    fs::create_directories(root / "db");
    auto store = store::open_store(root / "db" / "velkor.db");
    ASSERT_TRUE(store) << store.error().to_string();
    ASSERT_TRUE(store::set_setting(**store, "fw.dev_mode", "1"));
    ASSERT_TRUE(admin::persist_created_bot(**store, kBot, "app-secret", 1 << 25, false));
  }

  const auto output = dir.path() / "output.txt";
  // The child is spawned after the ScopedEnv values are set, so it sees the fake platform's URLs.
  Child child(root / "velkor", output);
  ASSERT_TRUE(child.started());

  // The wait ends at the first reply to G1, at the 60 s deadline, or when the child has already
  // exited (wait(0ms) then returns its status).
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (platform.count("POST", "/v2/groups/G1/messages") == 0 &&
         std::chrono::steady_clock::now() < deadline && !child.wait(0ms)) {
    std::this_thread::sleep_for(20ms);
  }
  const auto replies = platform.requests_to("POST", "/v2/groups/G1/messages");
  // Exactly one reply is expected. On failure, the program's combined output is attached to the
  // message.
  ASSERT_EQ(replies.size(), 1u) << read_file(output);
  const auto body = replies[0].json();
  // The message content " hello there " is expected back without its outer spaces, as a reply to
  // message M1, using the token the fake issued.
  EXPECT_EQ(body.value("content", ""), "hello there") << body;
  EXPECT_EQ(body.value("msg_id", ""), "M1") << body;
  EXPECT_EQ(replies[0].header("Authorization"), "QQBot token-1");

  child.signal(SIGTERM);
  const auto status = child.wait(60s);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << read_file(output);
  // The child must end by a normal exit with code 0, not by a signal.
  ASSERT_TRUE(WIFEXITED(*status)) << *status << "\n" << read_file(output);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << read_file(output);

  const auto logged = read_logs(root / "logs");
  for (const char* line :
       {"回声应用已就绪", "开发中应用已加载（开发者模式）", "机器人会话已启动", "回声应用已停止"}) {
    EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
  }
}

}  // namespace
}  // namespace velkor::console
