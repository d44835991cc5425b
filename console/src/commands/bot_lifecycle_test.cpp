// A bot's whole life through the in-process API of the framework as the program starts it, on a
// temporary program folder, against the fake QQ platform and the sample echo app: created, it
// connects and answers; its secret changes; it is stopped; the framework restarts and finds it
// configured; it is deleted and stays gone after another restart. Its AppSecret is never in the
// clear in the database or the log files.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "console/src/commands/admin_requests.h"
#include "console/src/testing/bot_lifecycle_test_support.h"

namespace velkor::console {
namespace {

using namespace velkor::test;
using nlohmann::json;

constexpr std::string_view kBot = "102030405";

// The framework started in-process, as start_framework_test.cpp starts it; requests go through
// dispatch_admin_request on the framework's runtime, as the native command sends them.
class InProcessConsole final : public ConsoleDriver {
 public:
  InProcessConsole(fs::path root, qqapi::QqEndpoints endpoints)
      : root_(std::move(root)), endpoints_(std::move(endpoints)) {}

  void start() override {
    framework_.emplace(root_, endpoints_);
    ASSERT_TRUE(framework_->shell->wait_for(kBotsReadyEvent)) << "no bots-ready";
    ASSERT_TRUE(framework_->state());
  }
  void stop() override { framework_.reset(); }
  std::expected<std::string, std::string> request(std::string method, std::string path,
                                                  std::optional<std::string> body) override {
    return boost::asio::co_spawn(framework_->executor(),
                                 dispatch_admin_request(framework_->state(), std::move(method),
                                                        std::move(path), std::move(body)),
                                 boost::asio::use_future)
        .get();
  }
  fs::path root() const override { return root_; }

 private:
  fs::path root_;
  qqapi::QqEndpoints endpoints_;
  std::optional<StartedFramework> framework_;
};

TEST(BotLifecycle, CreatedChangedStoppedRestartedDeleted) {
  TempDir dir;
  ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "xdg").string());
  ScopedEnv pubkey("VELKOR_PLATFORM_PUBKEY", std::nullopt);
  const std::string first_secret = "Lifecycle-Secret-One-4821";
  const std::string second_secret = "Lifecycle-Secret-Two-9377";
  LifecyclePlatform platform;
  const fs::path root = dir.path() / "velkor-home";
  prepare_program_folder(root, VELKOR_ECHO_APP_DIR);
  InProcessConsole console(root, platform.endpoints());

  // Created through the API, the bot connects and the echo app answers its group message.
  ASSERT_NO_FATAL_FAILURE(console.start());
  EXPECT_TRUE(listed_bots(console).empty());
  expect_reply(console, "/api/bots/create",
               {{"bot_id", kBot}, {"app_secret", first_secret}, {"intents", 1 << 25}}, true,
               "已创建并启动会话");
  ASSERT_TRUE(wait_for_echoes(platform, 1)) << platform.gateway.connections();
  EXPECT_EQ(platform.echoes()[0], "hello 0 @M0");
  EXPECT_EQ(platform.token_secrets(), std::vector<std::string>{first_secret});

  // A new secret rebuilds the running session, which connects and answers again.
  expect_reply(console, "/api/bots/update", {{"bot_id", kBot}, {"app_secret", second_secret}}, true,
               "已更新: secret");
  ASSERT_TRUE(wait_for_echoes(platform, 2));
  EXPECT_EQ(platform.echoes()[1], "hello 1 @M1");

  expect_reply(console, "/api/bots/control", {{"bot_id", kBot}, {"action", "stop"}}, true,
               "已停止");
  console.stop();

  // Started again on the same folder: the bot is configured, with its new secret, and runs.
  ASSERT_NO_FATAL_FAILURE(console.start());
  EXPECT_EQ(listed_bots(console), std::vector<std::string>{std::string(kBot)});
  ASSERT_TRUE(wait_for_echoes(platform, 3));
  EXPECT_EQ(platform.echoes()[2], "hello 2 @M2");
  EXPECT_EQ(platform.token_secrets().back(), second_secret) << "the restored secret";

  expect_reply(console, "/api/bots/delete", {{"bot_id", kBot}}, true, "已删除");
  EXPECT_TRUE(listed_bots(console).empty());
  console.stop();

  // After another restart it stays gone, and nothing connects.
  const int connections = platform.gateway.connections();
  ASSERT_NO_FATAL_FAILURE(console.start());
  EXPECT_TRUE(listed_bots(console).empty());
  console.stop();
  EXPECT_EQ(platform.gateway.connections(), connections);

  const std::string kept = kept_bytes(root);
  EXPECT_NE(kept.find("机器人会话已启动"), std::string::npos) << "the logs were read";
  for (const auto& secret : {first_secret, second_secret}) {
    EXPECT_EQ(kept.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace velkor::console
