// The bot routes through the router, against the fake QQ platform on loopback: its token
// endpoint and OpenAPI (the gateway address) and its gateway, where the sessions the routes
// start identify and get READY.
#include "admin/bot_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/intents.h"
#include "core/log.h"
#include "secretbox/secretbox.h"
#include "store/settings.h"
#include "testing/admin_test_support.h"
#include "testing/contender.h"
#include "testing/eventually.h"
#include "testing/fake_gateway.h"
#include "testing/fake_qq_openapi.h"
#include "testing/log_capture.h"
#include "testing/store_test_support.h"

namespace velkor::admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::AdminFixture;
using test::AdminFixtureOptions;
using velkor::test::eventually;
using velkor::test::FakeGateway;
using velkor::test::FakeGatewayConnection;
using velkor::test::FakeQqOpenApi;
using velkor::test::ScriptedReply;

constexpr std::string_view kTokenPath = FakeQqOpenApi::kTokenPath;

std::string hello_frame() {
  return json{{"op", 10}, {"d", {{"heartbeat_interval", 30000}}}}.dump();
}
std::string ready_frame() {
  return json{{"op", 0}, {"s", 1}, {"t", "READY"}, {"d", {{"session_id", "S1"}}}}.dump();
}

// Hello, READY after the identify, then listening until the client leaves. (Frames are built
// before any co_await: g++ 12 mishandles braced temporaries inside a coroutine.)
boost::asio::awaitable<void> hello_then_ready(FakeGatewayConnection& c) {
  const std::string hello = hello_frame();
  const std::string ready = ready_frame();
  const std::chrono::milliseconds identify_limit = 20s;
  const std::chrono::milliseconds idle_limit = 60s;
  co_await c.send_text(hello);
  if (!co_await c.next_text(identify_limit)) co_return;
  co_await c.send_text(ready);
  while (co_await c.next_text(idle_limit)) {
  }
}

std::string audit_line(const host::AuditEntry& e) {
  return e.actor + " " + e.action + " [" + e.target + "] " + e.detail;
}

// The fake platform and the admin side pointed at it. The admin side is declared first, so the
// fakes go first when the test ends (which ends any call still waiting on them); then the admin
// side stops the sessions.
class BotRoutes : public ::testing::Test {
 protected:
  // Without `serve_gateway_address`, GET /gateway is the test's to script.
  explicit BotRoutes(std::chrono::milliseconds stop_limit = 5s, bool serve_gateway_address = true) {
    platform.on_token("tok-1");
    if (serve_gateway_address) {
      platform.on("GET", "/gateway", ScriptedReply::json(200, {{"url", gateway.url()}}));
    }
    gateway.on_connection(hello_then_ready);
    f.emplace(AdminFixtureOptions{.endpoints = {.api_base = platform.base_url(),
                                                .sandbox_api_base = platform.base_url(),
                                                .token_url = platform.token_url()},
                                  .stop_limit = stop_limit});
  }

  // The reply text of a POST.
  std::string post(std::string path, std::string body) {
    const auto answer = f->request("POST", std::move(path), std::move(body));
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or("<error>");
  }
  static std::string reply(bool ok, std::string_view detail) {
    return json{{"detail", detail}, {"ok", ok}}.dump();
  }

  std::vector<std::string> audit() const {
    std::vector<std::string> out;
    for (const auto& e : f->audit->snapshot()) out.push_back(audit_line(e));
    return out;
  }
  // bot.override.<id> opened, or "<absent>".
  std::string stored(std::string_view id) const {
    return secretbox::get_sealed_setting(*f->store, bot_override_key(id)).value_or("<absent>");
  }
  std::string marker(std::string_view id) const {
    return store::get_setting(*f->store, bot_deleted_key(id)).value_or("<absent>");
  }
  std::optional<qqapi::BotCredentials> registered(std::string_view id) const {
    return f->qq_api->credentials().find(id);
  }
  bool wait_running(std::string_view id) const {
    return eventually([&] {
      const auto status = f->sessions->session_status(id);
      return status && status->kind == gateway::SessionStatus::Kind::kRunning;
    });
  }
  // Identify frames the gateway received so far.
  std::size_t identifies() const {
    std::size_t n = 0;
    for (const auto& r : gateway.received()) {
      if (json::parse(r.text, nullptr, false).value("op", -1) == 2) ++n;
    }
    return n;
  }
  // Creates a bot and waits until its session is running.
  void create_running(std::string_view id, std::string_view secret, int intents = 1 << 25) {
    const json body = {{"bot_id", id}, {"app_secret", secret}, {"intents", intents}};
    ASSERT_EQ(post("/api/bots/create", body.dump()), reply(true, "已创建并启动会话"));
    ASSERT_TRUE(wait_running(id)) << id;
  }
  // A configured bot whose session was never started.
  void configure_only(std::string_view id, std::string_view secret) {
    f->bots->edit([&](std::vector<BotConfig>& bots) {
      bots.push_back({std::string(id), std::string(secret), {"group_and_c2c"}, false});
    });
    ASSERT_TRUE(persist_created_bot(*f->store, id, secret, 1 << 25, false));
    f->qq_api->register_bot_credentials(id, {std::string(secret), false});
  }

  struct Step {
    std::string body;
    std::string reply;                                // the exact reply text
    std::optional<std::string> audit = std::nullopt;  // the entry it adds, if any
  };
  // Posts the steps in order: each reply is exact, and each step adds exactly its audit entry
  // or none.
  void run(std::string_view path, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      SCOPED_TRACE(step.body);
      auto want = audit();
      EXPECT_EQ(post(std::string(path), step.body), step.reply);
      if (step.audit) want.push_back(*step.audit);
      EXPECT_EQ(audit(), want);
    }
  }

  velkor::test::TempDir xdg_dir_;
  velkor::test::ScopedEnv xdg_{"XDG_DATA_HOME", xdg_dir_.path().string()};
  std::optional<AdminFixture> f;  // goes after the fakes
  FakeQqOpenApi platform;
  FakeGateway gateway;
};

TEST_F(BotRoutes, Create) {
  run("/api/bots/create",
      {
          {R"({"bot_id":" \t","app_secret":"s"})", reply(false, "bot_id 不能为空")},
          {R"({"bot_id":"123456789"})", reply(false, "app_secret 不能为空")},
          {R"({"bot_id":"123456789","app_secret":""})", reply(false, "app_secret 不能为空")},
          // Blanks stay in the id; a secret of one blank is a secret.
          {R"({"bot_id":" 123456789 ","app_secret":" ","intents":-1})",
           reply(true, "已创建并启动会话"), "console bot.create [ 12***89 ] 已创建并启动会话"},
          {R"({"bot_id":"123456789","app_secret":"s2","intents":33554432,"sandbox":true})",
           reply(true, "已创建并启动会话"), "console bot.create [123***789] 已创建并启动会话"},
          {R"({"bot_id":"123456789","app_secret":"s3"})", reply(false, "机器人 123***789 已存在")},
          {R"(["12345","start","s4",null,null])", reply(true, "已创建并启动会话"),
           "console bot.create [****] 已创建并启动会话"},
          {R"({"bot_id":"12345","app_secret":"s5"})", reply(false, "机器人 **** 已存在")},
      });

  EXPECT_EQ(f->bots->snapshot(),
            (std::vector<BotConfig>{{" 123456789 ", " ", core::intent_names(~0ull), false},
                                    {"123456789", "s2", {"group_and_c2c"}, true},
                                    {"12345", "s4", {}, false}}));
  EXPECT_EQ(stored(" 123456789 "), R"({"app_secret":" ","intents":-1,"sandbox":false})");
  EXPECT_EQ(stored("123456789"), R"({"app_secret":"s2","intents":33554432,"sandbox":true})");
  EXPECT_EQ(stored("12345"), R"({"app_secret":"s4","intents":0,"sandbox":false})");
  EXPECT_EQ(registered(" 123456789 "), (qqapi::BotCredentials{" ", false}));
  EXPECT_EQ(registered("123456789"), (qqapi::BotCredentials{"s2", true}));
  for (const char* id : {" 123456789 ", "123456789", "12345"}) {
    EXPECT_TRUE(wait_running(id)) << id;
  }
  const auto tokens = platform.requests_to("POST", std::string(kTokenPath));
  ASSERT_FALSE(tokens.empty());
  EXPECT_TRUE(std::any_of(tokens.begin(), tokens.end(), [](const auto& r) {
    return r.json() == json{{"appId", "123456789"}, {"clientSecret", "s2"}};
  }));
}

TEST_F(BotRoutes, ACreateWhoseSessionCannotStartLeavesTheBotConfigured) {
  // A session of the id is already alive (started outside the list).
  ASSERT_TRUE(f->sessions->start_session(gateway::build_session_config(
      "555555555", "other", std::vector<std::string>{}, f->token_store, f->qq_api)));
  const std::string detail = "机器人配置已保存但启动失败，可修正后重试: 机器人 555555555 已在运行";
  EXPECT_EQ(post("/api/bots/create", R"({"bot_id":"555555555","app_secret":"s"})"),
            reply(false, detail));
  EXPECT_EQ(f->bots->ids(), std::vector<std::string>{"555555555"});
  EXPECT_EQ(stored("555555555"), R"({"app_secret":"s","intents":0,"sandbox":false})");
  EXPECT_EQ(registered("555555555"), (qqapi::BotCredentials{"s", false}));
  EXPECT_EQ(audit(), std::vector<std::string>{"console bot.create [555***555] " + detail});
}

TEST_F(BotRoutes, Update) {
  create_running("100000001", "old-1");
  configure_only("100000002", "old-2");  // no session
  create_running("100000003", "s", -1);
  ASSERT_TRUE(eventually([&] { return identifies() == 2; }));
  const auto token_requests = platform.count("POST", kTokenPath);

  run("/api/bots/update",
      {
          {R"({"bot_id":"100000001"})", reply(false, "app_secret/sandbox/intents 至少提供一项")},
          {R"({"bot_id":"100000001","app_secret":""})",
           reply(false, "app_secret/sandbox/intents 至少提供一项")},
          {R"({"bot_id":"999999999","sandbox":true})", reply(false, "机器人 999***999 未在配置中")},
          {R"({"bot_id":"100000002","sandbox":true})", reply(true, "已更新: sandbox"),
           "console bot.update [100***002] 热更新字段: sandbox（未运行）"},
          {R"({"bot_id":"100000001","intents":1,"sandbox":true,"app_secret":"new-1"})",
           reply(true, "已更新: secret,sandbox,intents"),
           "console bot.update [100***001] 热更新字段: secret,sandbox,intents（已重建会话）"},
      });

  EXPECT_FALSE(f->sessions->session_status("100000002")) << "a bot without a session gets none";
  EXPECT_EQ(stored("100000002"), R"({"app_secret":"old-2","intents":33554432,"sandbox":true})");
  EXPECT_EQ(stored("100000001"), R"({"app_secret":"new-1","intents":1,"sandbox":true})");
  EXPECT_EQ(f->bots->find("100000001"), (BotConfig{"100000001", "new-1", {"guilds"}, true}));
  EXPECT_EQ(registered("100000001"), (qqapi::BotCredentials{"new-1", true}));
  // The session was built again and identified afresh, with the cached token.
  EXPECT_TRUE(wait_running("100000001"));
  EXPECT_TRUE(eventually([&] { return identifies() == 3; })) << identifies();
  EXPECT_EQ(platform.count("POST", kTokenPath), token_requests) << "the cached token stays";

  // A record created with -1 is stored with the mask of its names once updated.
  ASSERT_EQ(post("/api/bots/update", R"({"bot_id":"100000003","sandbox":false})"),
            reply(true, "已更新: sandbox"));
  const auto all = static_cast<std::int64_t>(core::parse_intents(core::intent_names(~0ull)));
  EXPECT_EQ(stored("100000003"),
            json({{"app_secret", "s"}, {"intents", all}, {"sandbox", false}}).dump());
}

TEST_F(BotRoutes, Delete) {
  create_running("100000001", "s-1");
  configure_only("100000002", "s-2");
  ASSERT_TRUE(f->token_store->get_access_token("100000001", "s-1"));
  const auto token_requests = platform.count("POST", kTokenPath);

  run("/api/bots/delete",
      {
          {R"({"bot_id":"999999999"})", reply(false, "机器人 999***999 未在配置中")},
          {R"({"bot_id":"100000002"})", reply(true, "已删除"),
           "console bot.delete [100***002] 配置已删除，会话已停止"},
          {R"({"bot_id":"100000001"})", reply(true, "已删除"),
           "console bot.delete [100***001] 配置已删除，会话已停止"},
          {R"({"bot_id":"100000001"})", reply(false, "机器人 100***001 未在配置中")},
      });

  EXPECT_TRUE(f->bots->snapshot().empty());
  for (const char* id : {"100000001", "100000002"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(stored(id), "<absent>");
    EXPECT_EQ(marker(id), "1");
    EXPECT_FALSE(registered(id));
    EXPECT_FALSE(f->sessions->session_status(id));
  }
  EXPECT_TRUE(restore_bot_configs(*f->store).bots.empty());
  // The cached token is not dropped.
  EXPECT_EQ(f->token_store->get_access_token("100000001", "s-1"), "tok-1");
  EXPECT_EQ(platform.count("POST", kTokenPath), token_requests);

  // Created again: the marker goes.
  ASSERT_EQ(post("/api/bots/create", R"({"bot_id":"100000001","app_secret":"again"})"),
            reply(true, "已创建并启动会话"));
  EXPECT_EQ(marker("100000001"), "<absent>");
}

TEST_F(BotRoutes, Control) {
  configure_only("100000001", "s-1");
  run("/api/bots/control",
      {
          {R"({"bot_id":"100000001","action":"Start"})",
           reply(false, "未知动作: Start（start/stop）")},
          {R"({"bot_id":"100000001"})", reply(false, "未知动作: （start/stop）")},
          {R"({"bot_id":"100000001","action":" start"})",
           reply(false, "未知动作:  start（start/stop）")},
          {R"({"bot_id":"100000001","action":"stop"})", reply(false, "机器人 100000001 不存在")},
          {R"({"bot_id":"999999999","action":"start"})",
           reply(false, "机器人 999***999 未在配置中")},
          {R"({"bot_id":"100000001","action":"start"})", reply(true, "已启动"),
           "console bot.start [100***001] 会话启动"},
          {R"({"bot_id":"100000001","action":"start"})", reply(false, "机器人 100000001 已在运行")},
      });
  ASSERT_TRUE(wait_running("100000001"));
  run("/api/bots/control",
      {
          {R"({"bot_id":"100000001","action":"stop"})", reply(true, "已停止"),
           "console bot.stop [100***001] 会话停止"},
          {R"({"bot_id":"100000001","action":"stop"})", reply(false, "机器人 100000001 不存在")},
      });
  EXPECT_FALSE(f->sessions->session_status("100000001"));
  EXPECT_EQ(f->bots->ids(), std::vector<std::string>{"100000001"}) << "a stopped bot stays";
}

// Runs a bot route to its end on an io_context of the calling thread.
json run_here(boost::asio::awaitable<json> route) {
  boost::asio::io_context io;
  auto reply = boost::asio::co_spawn(io, std::move(route), boost::asio::use_future);
  io.run();
  return reply.get();
}

// A start asked while a delete of the bot is under way (held at its settings write) waits for
// the delete and then finds no bot: it starts no session for a bot the delete has taken out.
TEST_F(BotRoutes, AStartAskedDuringADeleteWaitsAndFindsNoBot) {
  const std::string id = "100000001";
  const AdminContext context = f->context();
  configure_only(id, "s-1");
  test::WriterHold hold(*f->store);
  test::Contender<json> removal(
      [&] { return run_here(delete_bot(context, BotsBody{.bot_id = id})); });
  ASSERT_TRUE(removal.ended_or_waiting_for(hold.holder()));
  ASSERT_FALSE(removal.ended()) << "the delete did not wait for the store";
  test::Contender<json> start(
      [&] { return run_here(control_bot(context, BotsBody{.bot_id = id, .action = "start"})); });
  EXPECT_TRUE(start.ended_or_waiting_for(removal.tid())) << "the start did not wait for the delete";
  hold.release();

  EXPECT_EQ(removal.get().dump(), reply(true, "已删除"));
  EXPECT_EQ(start.get().dump(), reply(false, "机器人 100***001 未在配置中"));
  EXPECT_TRUE(f->bots->ids().empty());
  EXPECT_FALSE(registered(id)) << "credentials left for a deleted bot";
  EXPECT_FALSE(f->sessions->session_status(id)) << "a session left for a deleted bot";
  EXPECT_EQ(audit(),
            std::vector<std::string>{"console bot.delete [100***001] 配置已删除，会话已停止"});
}

// A delete asked while a create is under way (held at its settings write) gets its turn only
// once the create has registered the credentials and started the session, which it then stops
// and forgets: nothing is left for the deleted bot. The delete keeps trying for the change lock,
// so it takes it the moment the create lets it go.
TEST_F(BotRoutes, ADeleteAskedDuringACreateComesAfterTheSessionStarted) {
  const std::string id = "100000001";
  const AdminContext context = f->context();
  std::mutex* const changes = f->bots->lock_for_change().mutex();
  test::WriterHold hold(*f->store);
  test::Contender<json> create([&] {
    return create_bot(context, BotsBody{.bot_id = id, .app_secret = "s-1", .intents = 1 << 25});
  });
  ASSERT_TRUE(create.ended_or_waiting_for(hold.holder()));
  ASSERT_FALSE(create.ended()) << "the create did not wait for the store";

  struct Turn {
    bool session = false;  // when the delete got its turn
    bool credentials = false;
    json reply;
  };
  std::atomic<bool> trying{false};
  test::Contender<Turn> removal([&] {
    if (!test::lock_when_let_go(*changes, trying)) return Turn{.reply = "no turn"};
    Turn turn{f->sessions->session_status(id).has_value(), registered(id).has_value(), nullptr};
    changes->unlock();
    turn.reply = run_here(delete_bot(context, BotsBody{.bot_id = id}));
    return turn;
  });
  ASSERT_TRUE(eventually([&] { return trying.load(); }));
  hold.release();

  EXPECT_EQ(create.get().dump(), reply(true, "已创建并启动会话"));
  const Turn turn = removal.get();
  EXPECT_TRUE(turn.credentials) << "the delete got in before the credentials were registered";
  EXPECT_TRUE(turn.session) << "the delete got in before the session was started";
  EXPECT_EQ(turn.reply.dump(), reply(true, "已删除"));
  EXPECT_TRUE(f->bots->ids().empty());
  EXPECT_FALSE(registered(id)) << "credentials left for a deleted bot";
  EXPECT_FALSE(f->sessions->session_status(id)) << "a session left for a deleted bot";
}

class BotStopTimeout : public BotRoutes {
 protected:
  BotStopTimeout() : BotRoutes(300ms, /*serve_gateway_address=*/false) {}
};

TEST_F(BotStopTimeout, AStopThatOutlivesTheLimitIsRefusedWithoutAudit) {
  platform.on("GET", "/gateway", ScriptedReply::hang());  // the session never gets its address
  configure_only("100000001", "s-1");
  ASSERT_EQ(post("/api/bots/control", R"({"bot_id":"100000001","action":"start"})"),
            reply(true, "已启动"));
  ASSERT_TRUE(eventually([&] { return platform.count("GET", "/gateway") >= 1; }));
  EXPECT_EQ(post("/api/bots/control", R"({"bot_id":"100000001","action":"stop"})"),
            reply(false, "停止超时（300ms 未退出）"));
  EXPECT_EQ(audit(), std::vector<std::string>{"console bot.start [100***001] 会话启动"});
  EXPECT_FALSE(f->sessions->session_status("100000001"));
}

TEST_F(BotRoutes, CredentialCheck) {
  const json invalid = {{"code", 100016}, {"message", "invalid appid or secret"}};
  platform.on("POST", kTokenPath, ScriptedReply::json(200, invalid));
  platform.on("POST", kTokenPath, {401, {}, "Invalid AppID", {}});
  platform.on("POST", kTokenPath, {500, {}, "down", {}});
  platform.on("POST", kTokenPath, ScriptedReply::json(200, {{"not", "a token"}}));
  platform.on_token("tok-checked");

  const std::string path = "/api/setup/qq-credential-check";
  const std::string ok = reply(true, "QQ 凭证验证成功");
  const std::string refused = reply(false, "QQ AppID 或 AppSecret 无效，请检查后重试");
  const std::string unreachable = reply(false, "暂时无法验证 QQ 凭证，请检查网络连接后重试");
  // The token endpoint answers the checks that reach it in the order scripted: the fixture's
  // token first, then the replies above.
  run(path, {
                {R"({"bot_id":" ","app_secret":" "})", reply(false, "QQ AppID 不能为空")},
                {R"({"bot_id":"1","app_secret":"\u3000 "})", reply(false, "QQ AppSecret 不能为空")},
                {R"({"bot_id":" 101 ","app_secret":" sec-0 "})", ok},
                {R"({"bot_id":"102","app_secret":"sec-1"})", refused},  // "凭证无效"
                {R"({"bot_id":"102","app_secret":"sec-2"})", refused},  // "invalid appid", any case
                {R"({"bot_id":"102","app_secret":"sec-3"})", unreachable},  // HTTP 500
                {R"({"bot_id":"102","app_secret":"sec-4"})", unreachable},  // not a token reply
                {R"({"bot_id":"102","app_secret":"sec-5"})", ok},
            });

  const auto sent = platform.requests_to("POST", std::string(kTokenPath));
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].json(), (json{{"appId", "101"}, {"clientSecret", "sec-0"}})) << "trimmed";
  EXPECT_EQ(sent[5].json(), (json{{"appId", "102"}, {"clientSecret", "sec-5"}}));
  // Nothing changed: no bot, no setting, no credentials, no token cached.
  EXPECT_TRUE(f->bots->snapshot().empty());
  const auto settings = store::list_settings(*f->store, "");
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->empty());
  EXPECT_FALSE(registered("101"));
  EXPECT_FALSE(registered("102"));
  EXPECT_EQ(f->token_store->get_access_token("102", "sec-5"), "tok-checked");
  EXPECT_EQ(platform.count("POST", kTokenPath), 7u) << "the checks cached nothing";
}

// The operator's answer stays general; the log names where the check went and why it failed,
// never the secret.
TEST(BotCredentialCheck, APlatformOutOfReachIsNotAnInvalidPair) {
  velkor::test::LogCapture logs(log::Level::kWarn);
  AdminFixture f;  // its platform address has no listener
  const std::string secret = "secret-Zq81";
  EXPECT_EQ(f.request("POST", "/api/setup/qq-credential-check",
                      R"({"bot_id":"102","app_secret":")" + secret + R"("})"),
            R"({"detail":"暂时无法验证 QQ 凭证，请检查网络连接后重试","ok":false})");
  const auto lines = logs.starting_with("QQ 凭证验证失败: ");
  ASSERT_EQ(lines.size(), 1u) << logs.records().size() << " warnings, none of the check";
  const std::string& message = lines[0].message;
  EXPECT_NE(message.find("127.0.0.1 port 9"), std::string::npos) << message;
  EXPECT_NE(message.find("Could"), std::string::npos) << message;
  EXPECT_EQ(velkor::test::field_of(lines[0], "address"), f.token_store->token_url());
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
    for (const auto& field : record.fields) {
      const std::string value = field.value.to_string();
      EXPECT_EQ(value.find(secret), std::string::npos) << field.name << "=" << value;
    }
  }
}

// A wrong secret is not vouched for by the token cached for the AppID, and a check leaves that
// token as it was.
TEST_F(BotRoutes, ACachedTokenNeitherAnswersNorLosesToACheck) {
  configure_only("102", "right");
  // The token endpoint answers "tok-1" (the fixture's), then refuses, then answers "tok-2".
  platform.on("POST", kTokenPath,
              ScriptedReply::json(200, {{"code", 100016}, {"message", "invalid appid"}}));
  platform.on_token("tok-2");
  ASSERT_EQ(f->token_store->get_access_token("102", "right"), "tok-1");

  const std::string path = "/api/setup/qq-credential-check";
  EXPECT_EQ(post(path, R"({"bot_id":"102","app_secret":"wrong"})"),
            reply(false, "QQ AppID 或 AppSecret 无效，请检查后重试"));
  EXPECT_EQ(post(path, R"({"bot_id":"102","app_secret":"right"})"), reply(true, "QQ 凭证验证成功"));
  const auto sent = platform.requests_to("POST", std::string(kTokenPath));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].json()["clientSecret"], "wrong");
  EXPECT_EQ(f->token_store->get_access_token("102", "right"), "tok-1") << "still the first one";
  EXPECT_EQ(platform.count("POST", kTokenPath), 3u);
}

// A settings write that fails: the reply says so, and the bot list, the credentials, the
// sessions, the settings and the audit stay as they were.
TEST_F(BotRoutes, WhenTheSettingsCannotBeWrittenNothingChanges) {
  create_running("100000001", "s-1");  // running
  ASSERT_EQ(post("/api/bots/create", R"({"bot_id":"100000002","app_secret":"s-2"})"),
            reply(true, "已创建并启动会话"));
  ASSERT_EQ(post("/api/bots/delete", R"({"bot_id":"100000002"})"), reply(true, "已删除"));
  ASSERT_TRUE(wait_running("100000001"));

  struct Case {
    const char* refused_key;
    const char* path;
    const char* body;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"bot.override.100000003", "/api/bots/create", R"({"bot_id":"100000003","app_secret":"x"})",
       "机器人配置保存失败: 存储错误: refused bot.override.100000003"},
      // Created again after a delete: the marker cannot go, so the record is not written either.
      {"bot.deleted.100000002", "/api/bots/create", R"({"bot_id":"100000002","app_secret":"x"})",
       "机器人配置保存失败: 存储错误: refused bot.deleted.100000002"},
      {"bot.override.100000001", "/api/bots/update",
       R"({"bot_id":"100000001","app_secret":"x","sandbox":true})",
       "机器人配置保存失败: 存储错误: refused bot.override.100000001"},
      {"bot.deleted.100000001", "/api/bots/delete", R"({"bot_id":"100000001"})",
       "机器人配置删除失败: 存储错误: refused bot.deleted.100000001"},
      {"bot.override.100000001", "/api/bots/delete", R"({"bot_id":"100000001"})",
       "机器人配置删除失败: 存储错误: refused bot.override.100000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    velkor::test::LogCapture warnings(log::Level::kWarn);
    const auto bots = f->bots->snapshot();
    const auto settings = store::list_settings(*f->store, "");
    const auto audited = audit();
    const auto identified = identifies();
    ASSERT_TRUE(settings);
    test::refuse_setting_changes(*f->store, c.refused_key);

    EXPECT_EQ(post(c.path, c.body), reply(false, c.detail));
    EXPECT_EQ(f->bots->snapshot(), bots);
    EXPECT_EQ(store::list_settings(*f->store, "").value(), *settings);
    EXPECT_EQ(audit(), audited);
    EXPECT_EQ(registered("100000001"), (qqapi::BotCredentials{"s-1", false}));
    EXPECT_FALSE(registered("100000003"));
    EXPECT_FALSE(f->sessions->session_status("100000003"));
    const auto status = f->sessions->session_status("100000001");
    EXPECT_TRUE(status && status->kind == gateway::SessionStatus::Kind::kRunning);
    EXPECT_EQ(identifies(), identified) << "the running session was left alone";
    const auto logged = warnings.with_message(c.detail, log::Level::kWarn);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(velkor::test::field_of(logged[0], "bot").find("***"), 3u) << "the id is masked";

    test::allow_setting_changes(*f->store, c.refused_key);
  }
}

// The AppSecret reaches the platform's token endpoint and, sealed, the database; it shows in no
// reply, log record (message or field), audit entry or database byte.
TEST_F(BotRoutes, TheSecretIsShownNowhere) {
  const std::vector<std::string> secrets = {"SeCrEt-one-8841", "SeCrEt-two-5527",
                                            "SeCrEt-bad-3310"};
  velkor::test::LogCapture logs;
  std::vector<std::string> replies;
  auto send = [&](std::string path, json body) {
    replies.push_back(post(std::move(path), body.dump()));
  };
  send("/api/bots/create", {{"bot_id", "100000001"}, {"app_secret", secrets[0]}});
  ASSERT_TRUE(wait_running("100000001"));
  send("/api/bots/create", {{"bot_id", "100000001"}, {"app_secret", secrets[0]}});
  send("/api/bots/update", {{"bot_id", "100000001"}, {"app_secret", secrets[1]}});
  platform.on("POST", kTokenPath,
              ScriptedReply::json(200, {{"code", 100016}, {"message", "invalid appid"}}));
  send("/api/setup/qq-credential-check", {{"bot_id", "100000001"}, {"app_secret", secrets[2]}});
  platform.on_token("tok-1");
  send("/api/bots/control", {{"bot_id", "100000001"}, {"action", "stop"}});
  send("/api/bots/control", {{"bot_id", "100000001"}, {"action", "start"}});
  send("/api/bots/update", {{"bot_id", "100000001"}, {"app_secret", secrets[0]}});
  send("/api/bots/delete", {{"bot_id", "100000001"}});

  std::vector<std::string> shown = replies;
  for (const auto& record : logs.records()) {
    shown.push_back(record.target + " " + record.message);
    for (const auto& field : record.fields) shown.push_back(field.value.to_string());
  }
  for (const auto& line : audit()) shown.push_back(line);
  for (const char* file : {"velkor.db", "velkor.db-wal", "velkor.db-shm"}) {
    std::ifstream in(f->dir.path() / file, std::ios::binary);
    shown.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(logs.with_message("审计：配置已删除，会话已停止").size(), 1u) << "the log was captured";
  for (const auto& secret : secrets) {
    for (const auto& text : shown) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text.substr(0, 200);
    }
  }
  // The secrets did reach the token endpoint.
  std::set<std::string> sent;
  for (const auto& r : platform.requests_to("POST", std::string(kTokenPath))) {
    sent.insert(r.json().value("clientSecret", ""));
  }
  EXPECT_TRUE(sent.contains(secrets[0]));
  EXPECT_TRUE(sent.contains(secrets[2]));
}

}  // namespace
}  // namespace velkor::admin
