// The in-process API of a running framework in a temporary folder: the overview of bots (one
// connected to the fake gateway, one stopped) and apps in several states, and a debug event
// that the reply test app answers through the fake OpenAPI.
#include "console/src/commands/admin_requests.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "admin/api_reply.h"
#include "admin/bot_config.h"
#include "console/src/testing/console_test_support.h"
#include "core/base64.h"
#include "core/hex.h"
#include "gateway/manager.h"
#include "host/apps.h"
#include "os/system_info.h"
#include "proto/codec.h"
#include "store/settings.h"
#include "testing/fake_cloud_platform.h"
#include "testing/fake_gateway.h"
#include "testing/fake_qq_openapi.h"
#include "testing/gateway_frames.h"

namespace velkor::console {
namespace {

using namespace velkor::test;
using namespace std::chrono_literals;
using nlohmann::json;
using velkor::test::FakeGateway;
using velkor::test::FakeGatewayConnection;
using velkor::test::FakeQqOpenApi;
using velkor::test::ScriptedReply;

// These two bot ids are seeded below. The audit check expects the running one masked to its first
// and last three digits.
constexpr std::string_view kRunningBot = "100000001";
constexpr std::string_view kStoppedBot = "100000002";
constexpr std::int64_t kReadyIntents = 1 << 25;  // the running bot's

// A request as the native command makes it: on the framework's runtime.
admin::AdminAnswer request(StartedFramework& fw, std::string method, std::string path,
                           std::optional<std::string> body = std::nullopt) {
  // use_future turns the coroutine, run on the framework's executor, into a future. get() blocks
  // the test thread until the router has answered.
  return boost::asio::co_spawn(fw.executor(),
                               dispatch_admin_request(fw.state(), std::move(method),
                                                      std::move(path), std::move(body)),
                               boost::asio::use_future)
      .get();
}

// Polls `fn` until it holds or `limit` passes.
template <class Fn>
bool eventually(Fn fn, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fn()) {
    // The deadline is only checked after fn fails, so fn always runs at least once, and the last
    // try can come up to one 10 ms sleep past the deadline.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

fs::path test_app(std::string_view variant) {
  // Maps a variant name to a library under the VELKOR_TEST_APPS_DIR macro; "echo" becomes
  // libvelkor_test_echo.so.
  return fs::path(VELKOR_TEST_APPS_DIR) / ("libvelkor_test_" + std::string(variant) + ".so");
}

void dev_app(const fs::path& root, const std::string& name, std::string_view variant,
             json manifest) {
  // Lays out root/dev/<name>/ with the library copied as <name>.so and a manifest whose name
  // member is forced to name. copy_file throws if the copy already exists, so each name can be
  // used once per root.
  const auto folder = root / "dev" / name;
  fs::create_directories(folder);
  fs::copy_file(test_app(variant), folder / (name + ".so"));
  manifest["name"] = name;
  std::ofstream(folder / "manifest.json") << manifest.dump();
}

void seed(const fs::path& root, const std::function<void(store::Store&)>& fill) {
  fs::create_directories(root / "db");
  // The database is opened, filled and released within this call, before any framework starts. An
  // ASSERT failing here returns only from seed, not from the calling test.
  auto store = store::open_store(root / "db" / "velkor.db");
  ASSERT_TRUE(store) << store.error().to_string();
  fill(**store);
}

// Only a bot that identifies with `ready_intents` gets READY; others stay unconnected.
bool identifies_with(const std::optional<std::string>& identify, std::int64_t intents) {
  if (!identify) return false;
  // With exceptions off, bad JSON parses to a discarded value, which is_object rejects. A missing
  // d or intents member reads as -1, which never matches.
  const auto frame = json::parse(*identify, nullptr, false);
  return frame.is_object() && frame.value("d", json::object()).value("intents", -1) == intents;
}

// Hello, READY after the identify, then listening until the client leaves. (The frames are
// built before any co_await: g++ 12 mishandles braced temporaries inside a coroutine.)
boost::asio::awaitable<void> gateway_session(FakeGatewayConnection& c) {
  const std::string hello = hello_frame();
  const std::string ready = ready_frame();
  const std::chrono::milliseconds identify_limit = 30s;
  const std::chrono::milliseconds idle_limit = 60s;
  co_await c.send_text(hello);
  const auto identify = co_await c.next_text(identify_limit);
  if (identifies_with(identify, kReadyIntents)) co_await c.send_text(ready);
  // Keeps reading as long as next_text yields a frame within idle_limit.
  while (co_await c.next_text(idle_limit)) {
  }
}

class AdminRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scripts the fake platform before any framework starts: a token, a gateway URL that points at
    // the fake gateway, and the profile whose username and avatar the overview reports as nickname
    // and avatar.
    platform_.on_token("token-1");
    platform_.on("GET", "/gateway", ScriptedReply::json(200, {{"url", gateway_.url()}}));
    platform_.on(
        "GET", "/users/@me",
        ScriptedReply::json(200, {{"username", "EchoBot"}, {"avatar", "https://q/a.png"}}));
    gateway_.on_connection(gateway_session);
  }

  qqapi::QqEndpoints endpoints() const {
    // Both the normal and the sandbox base point at the same fake, so the sandbox bot reaches it
    // too.
    return {.api_base = platform_.base_url(),
            .sandbox_api_base = platform_.base_url(),
            .token_url = platform_.token_url()};
  }

  TempDir dir_;
  fs::path root_ = dir_.path();
  // Set to a folder under the temporary folder for the life of each test.
  ScopedEnv xdg_{"XDG_DATA_HOME", (dir_.path() / "xdg").string()};
  ScopedEnv pubkey_{"VELKOR_PLATFORM_PUBKEY", std::nullopt};
  FakeGateway gateway_;
  FakeQqOpenApi platform_;
};

TEST_F(AdminRequests, TheOverviewOfARunningFramework) {
  // Eight bytes written as echo's icon; the overview must return them base64-encoded in a PNG data
  // URL.
  const std::string icon("\x89PNG\r\n\x1a\n", 8);
  dev_app(
      root_, "echo", "echo",
      {{"version", "1.2.3"},
       {"author", "Velkor"},
       {"description", "echoes"},
       {"icon", "./icon.png"},
       {"settings_ui", "ui.html"},
       {"tools",
        {{{"name", "echo_tool"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}}});
  std::ofstream(root_ / "dev" / "echo" / "icon.png", std::ios::binary) << icon;
  std::ofstream(root_ / "dev" / "echo" / "ui.html") << "<html></html>";
  // Built from the init_fail variant; the overview must show this app as failed, with the detail
  // text expected below.
  dev_app(root_, "failing", "init_fail", {{"version", "0.1"}});
  dev_app(root_, "off", "echo", {{"version", "0.2"}});
  dev_app(root_, "stopper", "echo", {{"version", "0.3"}});
  // Seeds dev mode, both bots (only the first with kReadyIntents), a disabled setting for off, and
  // a binding of echo to the running bot.
  seed(root_, [](store::Store& s) {
    ASSERT_TRUE(store::set_setting(s, "fw.dev_mode", "1"));
    ASSERT_TRUE(admin::persist_created_bot(s, kRunningBot, "secret-1", 1 << 25, false));
    ASSERT_TRUE(admin::persist_created_bot(s, kStoppedBot, "secret-2", 1 << 30, true));
    ASSERT_TRUE(store::set_setting(s, "app.disabled.off", "1"));
    ASSERT_TRUE(store::set_setting(s, "app.bind.echo", R"(["100000001"])"));
  });

  StartedFramework fw(root_, endpoints());
  ASSERT_TRUE(fw.shell->wait_for(kBotsReadyEvent));
  const auto state = fw.state();
  ASSERT_TRUE(state);
  // Unloading one app and stopping one session after start-up gives the overview a stopped app and
  // a stopped bot beside the running ones.
  ASSERT_TRUE(host::unload_app(*state->admin->host, "stopper"));
  auto stopped = boost::asio::co_spawn(
      fw.executor(), state->admin->sessions->stop_session(std::string(kStoppedBot)),
      boost::asio::use_future);
  ASSERT_TRUE(stopped.get());

  json overview;
  std::string text;
  // Polled because the running state and the nickname arrive asynchronously. text keeps the last
  // reply for the failure message.
  ASSERT_TRUE(eventually([&] {
    auto answer = request(fw, "GET", "/api/overview");
    if (!answer) return false;
    text = *answer;
    overview = json::parse(text);
    return overview["bots"][0]["state"] == "running" && overview["bots"][0]["nickname"] != "";
  })) << text;

  // Compact, keys in byte order at every depth.
  EXPECT_EQ(admin::write_json(overview), text);

  EXPECT_EQ(overview["apps_dir"], (root_ / "apps").string());
  EXPECT_EQ(overview["dev_mode"], true);
  EXPECT_EQ(overview["framework_version"], "1.0.4");
  EXPECT_TRUE(overview["uptime_ms"].is_number_integer());
  EXPECT_GE(overview["uptime_ms"].get<std::int64_t>(), 0);

  // Unbound apps appear under both bots, while echo, bound to the running bot, appears only there.
  // Entries follow the order of the reply.
  const json bots = {
      {{"apps", {"echo", "failing", "off", "stopper"}},
       {"avatar", "https://q/a.png"},
       {"bot_id", kRunningBot},
       {"detail", ""},
       {"intents", 1 << 25},
       {"nickname", "EchoBot"},
       {"sandbox", false},
       {"state", "running"}},
      {{"apps", {"failing", "off", "stopper"}},
       {"avatar", ""},
       {"bot_id", kStoppedBot},
       {"detail", ""},
       {"intents", 1 << 30},
       {"nickname", ""},
       {"sandbox", true},
       {"state", "stopped"}},
  };
  ASSERT_EQ(overview["bots"].size(), bots.size());
  // Each expected key is compared and then the member count, so an extra key in the reply also
  // fails.
  for (std::size_t i = 0; i < bots.size(); ++i) {
    for (const auto& [key, value] : bots[i].items()) {
      EXPECT_EQ(overview["bots"][i][key], value) << i << " " << key;
    }
    EXPECT_EQ(overview["bots"][i].size(), bots[i].size());
  }

  // The members of a dev app with a bare manifest; echo overrides those its fuller manifest sets.
  auto app = [](std::string name, std::string version, std::string state, std::string detail) {
    return json{{"author", ""},
                {"bots", json::array()},
                {"description", ""},
                {"detail", detail},
                {"has_settings_ui", false},
                {"icon", ""},
                {"is_dev", true},
                {"name", name},
                {"nickname", ""},
                {"origin", "local"},
                {"state", state},
                {"store_app_key", ""},
                {"tools", json::array()},
                {"usage_md", ""},
                {"version", version}};
  };
  json echo = app("echo", "1.2.3", "running", "");
  echo["author"] = "Velkor";
  echo["bots"] = {kRunningBot};
  echo["description"] = "echoes";
  echo["has_settings_ui"] = true;
  echo["icon"] = "data:image/png;base64," + core::base64_encode(icon);
  // The tool keeps the manifest's members and gains registered, true here because echo is running.
  echo["tools"] = {{{"description", "d"},
                    {"name", "echo_tool"},
                    {"parameters", {{"type", "object"}}},
                    {"registered", true}}};
  // Apps are expected in name order: echo, failing, off, stopper.
  const json apps = {echo, app("failing", "0.1", "failed", "应用初始化失败 rc=5"),
                     app("off", "0.2", "disabled", ""), app("stopper", "0.3", "stopped", "")};
  ASSERT_EQ(overview["apps"].size(), apps.size());
  for (std::size_t i = 0; i < apps.size(); ++i) {
    for (const auto& [key, value] : apps[i].items()) {
      EXPECT_EQ(overview["apps"][i][key], value) << i << " " << key;
    }
    EXPECT_EQ(overview["apps"][i].size(), apps[i].size());
  }

  const auto& sys = overview["sys"];
  // These values vary by machine, so beyond the count of seven only types, signs, memory ordering
  // and the os name read from /etc/os-release are checked.
  EXPECT_EQ(sys.size(), 7u);
  EXPECT_GT(sys["cpu_cores"].get<int>(), 0);
  EXPECT_TRUE(sys["cpu_percent"].is_number());
  EXPECT_GT(sys["mem_total"].get<std::uint64_t>(), sys["mem_used"].get<std::uint64_t>());
  EXPECT_EQ(sys["os"], os::read_os_pretty_name("/etc/os-release"));
  EXPECT_TRUE(sys["proc_cpu"].is_number());
  EXPECT_GT(sys["proc_mem"].get<std::uint64_t>(), 0u);
}

TEST_F(AdminRequests, AnInjectedEventIsAnsweredByTheReplyApp) {
  // The reply variant subscribes to group @-messages and has the send capability it needs to
  // answer.
  dev_app(root_, "echo", "reply",
          {{"subscribe", {"GROUP_AT_MESSAGE_CREATE"}}, {"capabilities", {"send"}}});
  seed(root_, [](store::Store& s) {
    ASSERT_TRUE(store::set_setting(s, "fw.dev_mode", "1"));
    ASSERT_TRUE(admin::persist_created_bot(s, kRunningBot, "secret-1", 1 << 25, false));
  });
  // The scripted answer to the app's group message, counted and inspected below.
  platform_.on("POST", "/v2/groups/G1/messages",
               ScriptedReply::json(200, {{"id", "R1"}, {"timestamp", 1700000000}}));

  StartedFramework fw(root_, endpoints());
  ASSERT_TRUE(fw.shell->wait_for(kBotsReadyEvent));
  const auto state = fw.state();
  ASSERT_TRUE(state);

  const json event = {{"bot_id", kRunningBot},
                      {"event_type", "GROUP_AT_MESSAGE_CREATE"},
                      {"id", "E-inject-1"},
                      {"data",
                       {{"id", "M1"},
                        {"group_openid", "G1"},
                        {"content", "hello"},
                        {"author", {{"member_openid", "U1"}}}}}};
  // Only the inject route's own reply is checked here; the app's outgoing message is waited for
  // afterwards by polling.
  EXPECT_EQ(request(fw, "POST", "/api/debug/inject", event.dump()),
            R"({"detail":"事件 GROUP_AT_MESSAGE_CREATE 已注入管道","id":"E-inject-1","ok":true})");

  ASSERT_TRUE(eventually([&] { return platform_.count("POST", "/v2/groups/G1/messages") > 0; }));
  const auto replies = platform_.requests_to("POST", "/v2/groups/G1/messages");
  ASSERT_EQ(replies.size(), 1u);
  // The reply carries the incoming message id M1 as msg_id.
  EXPECT_EQ(replies[0].json()["content"], "echo: hello");
  EXPECT_EQ(replies[0].json()["msg_id"], "M1");

  // The message log holds the event and the reply, as the recent-events route shows them.
  json rows;
  ASSERT_TRUE(eventually([&] {
    auto answer = request(fw, "GET", "/api/events/recent?bot_id=" + std::string(kRunningBot));
    if (!answer) return false;
    rows = json::parse(*answer)["rows"];
    // Exactly two rows are wanted: rows[0] is the outgoing reply, rows[1] the injected event.
    return rows.size() == 2;
  })) << rows;
  EXPECT_EQ(rows[0]["direction"], "out");
  EXPECT_EQ(rows[0]["app"], "echo");
  EXPECT_EQ(rows[0]["status"], "sent");
  EXPECT_EQ(rows[1]["direction"], "in");
  EXPECT_EQ(rows[1]["target"], "G1");

  const auto audit = state->admin->audit->snapshot();
  EXPECT_TRUE(std::any_of(audit.begin(), audit.end(), [](const host::AuditEntry& e) {
    // The audit entry records the console as actor with the bot id masked in target.
    return e.actor == "console" && e.action == "debug.inject" && e.target == "100***001" &&
           e.detail == "注入事件 GROUP_AT_MESSAGE_CREATE (E-inject-1)";
  }));
}

// Start-up builds the cloud platform client, hands it to the routes and makes it the host's AI
// relay: an app's AI chat goes through it to the (fake) platform once the operator signs in.
TEST_F(AdminRequests, ThePlatformClientServesTheRoutesAndTheAppsAiRequests) {
  // Keeps VELKOR_PLATFORM_ENDPOINT unset, so the client is configured from options.deployment
  // alone.
  ScopedEnv endpoint{"VELKOR_PLATFORM_ENDPOINT", std::nullopt};
  velkor::test::FakeCloudPlatform cloud;
  cloud.add_account("op", "pw", {{"username", "op"}});
  dev_app(root_, "asker", "relay", json::object());
  seed(root_, [](store::Store& s) { ASSERT_TRUE(store::set_setting(s, "fw.dev_mode", "1")); });
  cloud::PlatformClientOptions options;
  // The deployment takes the fake cloud's base URL and its root certificate, base64 DER, which
  // pinned() is then expected to report.
  options.deployment = {
      cloud.base_url(), "https://uc.example.test", "vk1", {cloud.root_der_base64()}};
  StartedFramework fw(root_, endpoints(), options);
  ASSERT_TRUE(fw.shell->wait_for(kAppsReadyEvent));
  const auto state = fw.state();
  ASSERT_TRUE(state && state->admin->platform);
  EXPECT_TRUE(state->admin->platform->pinned());

  // Encodes an AI chat request as protobuf and sends it hex-encoded inside {"data":...} to the
  // app's UI action, then decodes the hex data of the answer back into an FfiResponse. A failed
  // call or decode yields an empty AiChatResponse.
  auto ask = [&] {
    app::v2::FfiRequest req;
    auto* m = req.mutable_ai_chat()->add_messages();
    m->set_role("user");
    m->set_content("ping");
    const auto bytes = *proto::encode(req);
    auto answer = state->admin->host->call_app_ui_action(
        "asker",
        R"({"data":")" + core::hex_encode(std::string(bytes.begin(), bytes.end())) + R"("})");
    EXPECT_TRUE(answer) << answer.error();
    const auto raw = core::hex_decode(json::parse(answer.value_or("{}")).value("data", ""));
    auto response = proto::decode<app::v2::FfiResponse>(
        {reinterpret_cast<const std::uint8_t*>(raw.value_or("").data()), raw.value_or("").size()});
    return response ? response->ai_chat() : app::v2::AiChatResponse();
  };
  const auto before = ask();
  // Before sign-in, the relay refuses with this code and message.
  EXPECT_EQ(before.error().code(), 1302);
  EXPECT_EQ(before.error().message(), "NOT_LOGGED_IN: 尚未登录平台账号");

  const auto login =
      request(fw, "POST", "/api/platform/login", R"({"username":"op","password":"pw"})");
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(json::parse(*login)["ok"], true) << *login;
  const auto after = ask();
  EXPECT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after.content(), "echo: ping");
  // Exactly one chat call reached the fake cloud: the request refused before sign-in never got
  // there.
  EXPECT_EQ(cloud.count("POST", "/api/v1/console/ai/chat"), 1u);
}

}  // namespace
}  // namespace velkor::console
