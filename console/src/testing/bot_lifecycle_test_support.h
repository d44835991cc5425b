// The operator's life with one bot, as steps that any running console can be put through: the
// in-process framework (bot_lifecycle_test.cpp) or the real program behind its web shell. A
// driver starts and stops the console on a program folder and answers its in-process API; the
// fake QQ platform on loopback plays the bot's side; the sample echo app (in dev/, developer
// mode on) answers the group messages.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/src/testing/console_test_support.h"
#include "qqapi/endpoints.h"
#include "store/settings.h"
#include "testing/eventually.h"
#include "testing/fake_gateway.h"
#include "testing/fake_qq_openapi.h"

namespace velkor::test {

// A console under test, on one program folder.
class ConsoleDriver {
 public:
  virtual ~ConsoleDriver() = default;
  // Starts it and returns once its app loading task has started the configured bots; a fatal
  // test failure when it does not start (callers wrap it in ASSERT_NO_FATAL_FAILURE).
  virtual void start() = 0;
  // Stops it as the program stops at exit; its log files are complete afterwards.
  virtual void stop() = 0;
  // One request of the in-process API: the reply text or the error text.
  virtual std::expected<std::string, std::string> request(std::string method, std::string path,
                                                          std::optional<std::string> body) = 0;
  virtual fs::path root() const = 0;
};

// The QQ platform of the scenario: a token endpoint answering "tok-1", the gateway address, the
// bot's profile, the group message endpoint the echo app answers through, and a gateway that on
// its connection n sends Hello, then (after the identify) READY and the group message " hello n "
// (event id "E<n>", message id "M<n>") @-mentioning the bot.
class LifecyclePlatform {
 public:
  static constexpr std::string_view kGroupMessages = "/v2/groups/G1/messages";

  LifecyclePlatform() {
    openapi.on_token("tok-1");
    openapi.on("GET", "/gateway", velkor::test::ScriptedReply::json(200, {{"url", gateway.url()}}));
    openapi.on("GET", "/users/@me",
               velkor::test::ScriptedReply::json(200, {{"username", "echo-bot"}}));
    openapi.on("POST", kGroupMessages,
               velkor::test::ScriptedReply::json(200, {{"id", "R1"}, {"timestamp", 1700000000}}));
    gateway.on_connection(session);
  }

  qqapi::QqEndpoints endpoints() const {
    return {.api_base = openapi.base_url(),
            .sandbox_api_base = openapi.base_url(),
            .token_url = openapi.token_url()};
  }

  // The texts the echo app sent back, in order.
  std::vector<std::string> echoes() const {
    std::vector<std::string> out;
    for (const auto& r : openapi.requests_to("POST", kGroupMessages)) {
      out.push_back(r.json().value("content", "<none>") + " @" + r.json().value("msg_id", ""));
    }
    return out;
  }
  // The AppSecret of every token request, in order.
  std::vector<std::string> token_secrets() const {
    std::vector<std::string> out;
    for (const auto& r : openapi.requests_to("POST", velkor::test::FakeQqOpenApi::kTokenPath)) {
      out.push_back(r.json().value("clientSecret", "<none>"));
    }
    return out;
  }

  velkor::test::FakeGateway gateway{std::chrono::seconds(300)};
  velkor::test::FakeQqOpenApi openapi{std::chrono::seconds(300)};

 private:
  static std::string frame(int n, std::string_view kind) {
    using nlohmann::json;
    if (kind == "hello") return json{{"op", 10}, {"d", {{"heartbeat_interval", 30000}}}}.dump();
    if (kind == "ready") {
      return json{{"op", 0}, {"s", 1}, {"t", "READY"}, {"d", {{"session_id", "S1"}}}}.dump();
    }
    const std::string id = std::to_string(n);
    return json{{"op", 0},
                {"s", 2},
                {"t", "GROUP_AT_MESSAGE_CREATE"},
                {"id", "E" + id},
                {"d",
                 {{"id", "M" + id},
                  {"group_openid", "G1"},
                  {"content", " hello " + id + " "},
                  {"author", {{"member_openid", "U1"}}}}}}
        .dump();
  }
  // Frames are built before any co_await: g++ 12 mishandles braced temporaries in coroutines.
  static boost::asio::awaitable<void> session(velkor::test::FakeGatewayConnection& c) {
    const std::string hello = frame(c.index(), "hello");
    const std::string ready = frame(c.index(), "ready");
    const std::string message = frame(c.index(), "message");
    const std::chrono::milliseconds identify_limit = std::chrono::seconds(30);
    const std::chrono::milliseconds idle_limit = std::chrono::seconds(120);
    co_await c.send_text(hello);
    if (!co_await c.next_text(identify_limit)) co_return;
    co_await c.send_text(ready);
    co_await c.send_text(message);
    while (co_await c.next_text(idle_limit)) {
    }
  }
};

// A program folder with the sample echo app in dev/ and developer mode on.
inline void prepare_program_folder(const fs::path& root, const fs::path& echo_app_dir) {
  fs::create_directories(root / "dev");
  fs::copy(echo_app_dir, root / "dev" / "echo", fs::copy_options::recursive);
  fs::create_directories(root / "db");
  auto store = store::open_store(root / "db" / "velkor.db");
  ASSERT_TRUE(store) << store.error().to_string();
  ASSERT_TRUE(store::set_setting(**store, "fw.dev_mode", "1"));
}

inline std::string reply_text(bool ok, std::string_view detail) {
  return nlohmann::json{{"detail", detail}, {"ok", ok}}.dump();
}

// POSTs `body` and expects exactly the reply {"detail": detail, "ok": ok}.
inline void expect_reply(ConsoleDriver& console, std::string path, const nlohmann::json& body,
                         bool ok, std::string_view detail) {
  EXPECT_EQ(console.request("POST", std::move(path), body.dump()), reply_text(ok, detail)) << body;
}

// The ids of the bots the overview lists.
inline std::vector<std::string> listed_bots(ConsoleDriver& console) {
  std::vector<std::string> ids;
  const auto answer = console.request("GET", "/api/overview", std::nullopt);
  EXPECT_TRUE(answer) << answer.error();
  if (!answer) return ids;
  const auto overview = nlohmann::json::parse(*answer);
  for (const auto& bot : overview.at("bots")) {
    ids.push_back(bot["bot_id"].get<std::string>());
  }
  return ids;
}

// Waits until the echo app has answered `count` group messages.
inline bool wait_for_echoes(const LifecyclePlatform& platform, std::size_t count) {
  return eventually([&] { return platform.echoes().size() >= count; },
                                  std::chrono::seconds(60));
}

// Every byte the program keeps of its run: the database with its journal files and the log
// files.
inline std::string kept_bytes(const fs::path& root) {
  std::string all = read_logs(root / "logs");
  // velkor.db, its -wal and -shm files and any message-log row journal (velkor.db-rows-<n>).
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "db", ec)) {
    if (entry.path().filename().string().starts_with("velkor.db")) all += read_file(entry.path());
  }
  return all;
}

}  // namespace velkor::test
