// The cloud platform rows of the route table, through the router, against the fake cloud
// platform: arguments, replies written with their keys in byte order, and the audit entries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/client.h"
#include "secretbox/secretbox.h"
#include "store/settings.h"
#include "testing/admin_test_support.h"
#include "testing/fake_cloud_platform.h"
#include "testing/log_capture.h"

namespace velkor::admin {
namespace {

using nlohmann::json;
using test::AdminFixture;
using velkor::test::CloudReply;
using velkor::test::FakeCloudPlatform;

// Walks the status, login, announcement, agreement and logout routes against the fake platform,
// then checks which actions were audited.
TEST(AdminPlatformRoutes, AccountAndAgreementRoutesAnswerThroughTheRouter) {
  // Clears the endpoint override so the deployment given below decides the endpoint.
  test::ScopedEnv endpoint{"VELKOR_PLATFORM_ENDPOINT", std::nullopt};
  FakeCloudPlatform fake;
  fake.add_account("bob", "secret", {{"username", "bob"}});
  AdminFixture f;
  test::ScopedEnv xdg{"XDG_DATA_HOME", (f.dir.path() / "xdg").string()};
  cloud::PlatformClientOptions options;
  // The fake's own root is the only pinned root, so the client trusts the fake and nothing else.
  options.deployment = {fake.base_url(), "https://uc.example.test", "vk1", {fake.root_der_base64()}};
  f.platform = cloud::PlatformClient::create(f.store, options);
  const std::string endpoint_text = "\"endpoint\":\"" + fake.base_url() + "\"";

  // The query string is ignored. Logged out, the status has an empty username and no `configured`
  // member.
  EXPECT_EQ(f.request("GET", "/api/platform/status?x=1"),
            "{" + endpoint_text +
                R"(,"logged_in":false,"ok":true,"uc_url":"https://uc.example.test","username":""})");
  // Record bodies are decoded before anything is sent.
  EXPECT_FALSE(f.request("POST", "/api/platform/login", R"({"username":"bob"})"));
  // The body without a password failed to decode, and the fake saw no login call.
  EXPECT_EQ(fake.count("POST", "/api/v1/console/login"), 0u);
  // An array with the fields in order also decodes. A wrong password comes back as an ok:false
  // reply carrying the platform's reason code, not as a routing error.
  EXPECT_EQ(f.request("POST", "/api/platform/login", R"(["bob","wrong"])"),
            R"({"detail":"用户名或密码错误","ok":false,"reason_code":"BAD_CREDENTIALS"})");
  // The username is trimmed, so " bob " logs in as bob.
  EXPECT_EQ(f.request("POST", "/api/platform/login", R"({"username":" bob ","password":"secret"})"),
            "{" + endpoint_text + R"(,"ok":true,"uc_url":"https://uc.example.test","username":"bob"})");
  EXPECT_EQ(json::parse(*f.request("GET", "/api/platform/status"))["logged_in"], true);

  EXPECT_EQ(json::parse(*f.request("GET", "/api/platform/announcement"))["announcement"]["id"],
            "ann-1");
  EXPECT_EQ(json::parse(*f.request("GET", "/api/platform/agreements"))["agreements"]["privacy"]
                       ["version"],
            "p1");
  // Before any confirmation, `confirmed` is null and the server's current versions are reported.
  EXPECT_EQ(f.request("GET", "/api/platform/agree-status"),
            R"({"confirmed":null,"needs_confirm":true,"ok":true,"server":{"privacy_version":"p1","user_version":"u1"}})");
  // A version given as a number is refused before the confirmation is sent.
  EXPECT_FALSE(f.request("POST", "/api/platform/agreement/confirm", R"({"user_version":1})"));
  EXPECT_EQ(f.request("POST", "/api/platform/agreement/confirm",
                      R"({"user_version":"u1","privacy_version":"p1"})"),
            R"({"detail":"协议确认已留痕","ok":true})");
  EXPECT_EQ(json::parse(*f.request("GET", "/api/platform/agree-status"))["needs_confirm"], false);
  EXPECT_EQ(f.request("GET", "/api/platform/update-state"), R"({"ok":true,"update":null})");
  // A platform error is passed through as the reply's detail and reason_code.
  fake.on("GET", "/api/v1/agreements", CloudReply::error(500, "DOWN", "暂不可用"));
  EXPECT_EQ(f.request("GET", "/api/platform/agreements"),
            R"({"detail":"暂不可用","ok":false,"reason_code":"DOWN"})");

  // The logout body is ignored, and the fake sees exactly one logout call.
  EXPECT_EQ(f.request("POST", "/api/platform/logout", "ignored"),
            R"({"detail":"已退出平台账号","ok":true})");
  EXPECT_EQ(fake.count("POST", "/api/v1/auth/logout"), 1u);
  std::vector<std::string> actions;
  for (const auto& e : f.audit->snapshot()) actions.push_back(e.actor + " " + e.action);
  // Only three entries, all with actor "platform": neither the undecodable login nor the
  // wrong-password login left one.
  EXPECT_EQ(actions, (std::vector<std::string>{"platform platform.login",
                                               "platform platform.agreement",
                                               "platform platform.logout"}));
}

// A build given no platform: the status says so, nothing needs confirming, and every cloud
// action is refused with one text that says how to configure a platform.
TEST(AdminPlatformRoutes, WithoutAPlatformTheCloudFeaturesAreOffAndSaySo) {
  test::ScopedEnv endpoint{"VELKOR_PLATFORM_ENDPOINT", std::nullopt};
  AdminFixture f;
  test::ScopedEnv xdg{"XDG_DATA_HOME", (f.dir.path() / "xdg").string()};
  cloud::PlatformClientOptions options;
  // This deployment has no roots. Its status below reports configured false.
  options.deployment = {"https://platform.velkor.invalid", "https://uc.velkor.invalid", "vk1", {}};
  f.platform = cloud::PlatformClient::create(f.store, options);
  // What an earlier run with a platform left behind.
  ASSERT_TRUE(store::set_setting(*f.store, "platform.agree.server",
                                 R"({"privacy_version":"p1","user_version":"u1"})"));
  // The reply, or "error: " and the error text.
  auto answer = [&](std::string method, std::string path,
                    std::optional<std::string> body = std::nullopt) -> std::string {
    auto a = f.request(std::move(method), std::move(path), std::move(body));
    return a ? *a : "error: " + a.error();
  };
  const std::string text(cloud::kNotConfiguredText);
  const std::string refused =
      R"({"detail":")" + text + R"(","ok":false,"reason_code":"PLATFORM_NOT_CONFIGURED"})";

  // Only here does the status carry `configured`. The first test's status has no such member.
  EXPECT_EQ(answer("GET", "/api/platform/status"),
            R"({"configured":false,"endpoint":"https://platform.velkor.invalid","logged_in":false,)"
            R"("ok":true,"uc_url":"https://uc.velkor.invalid","username":""})");
  // Server versions stored by an earlier run are echoed back, but needs_confirm is false.
  EXPECT_EQ(answer("GET", "/api/platform/agree-status"),
            R"({"confirmed":null,"needs_confirm":false,"ok":true,)"
            R"("server":{"privacy_version":"p1","user_version":"u1"}})");
  // The announcement is simply null with ok true, not refused.
  EXPECT_EQ(answer("GET", "/api/platform/announcement"), R"({"announcement":null,"ok":true})");
  EXPECT_EQ(answer("POST", "/api/platform/login", R"({"username":"bob","password":"secret"})"),
            refused);
  // Blank credentials get the same refusal as real ones.
  EXPECT_EQ(answer("POST", "/api/platform/login", R"({"username":" ","password":""})"), refused);
  EXPECT_EQ(answer("GET", "/api/platform/agreements"), refused);
  EXPECT_EQ(answer("POST", "/api/platform/agreement/confirm",
                   R"({"user_version":"u1","privacy_version":"p1"})"),
            refused);
  // The refused confirmation leaves no confirmed record in the settings.
  EXPECT_FALSE(store::get_setting(*f.store, "platform.agree.confirmed"));
  // The store install refusal has the same detail but no reason_code.
  EXPECT_EQ(answer("POST", "/api/platform/store/install", R"({"appid":"velkor.checkin"})"),
            R"({"detail":")" + text + R"(","ok":false})");
  // A session kept from that earlier run does not reach out either.
  ASSERT_TRUE(secretbox::put_sealed_setting(*f.store, "platform.token", "old-token"));
  // Listing store apps fails as a routing error whose text is the not-configured text, even with a
  // stored token.
  EXPECT_EQ(answer("GET", "/api/platform/store/apps"), "error: " + text);
  // Logout still succeeds without a platform.
  EXPECT_EQ(answer("POST", "/api/platform/logout"), R"({"detail":"已退出平台账号","ok":true})");
}

// A setting that cannot be read (here a value that is not text) is logged as such and then
// read as absent, by the status route and by the store's source records.
TEST(AdminPlatformRoutes, AFailedSettingsReadIsLoggedAndCountsAsAbsent) {
  AdminFixture f;
  for (const char* key : {"platform.user", "app.source.demo"}) {
    // Each row is written with raw SQL so its value is a blob, which the settings read cannot take
    // as text.
    ASSERT_TRUE(f.store->with_connection([&](store::Connection& db) {
      return db.exec(std::string("INSERT INTO framework_config VALUES ('") + key +
                     "', x'7b7d', 1)");
    }));
  }
  const std::string read_failed = "framework_config 读取失败: 存储错误: ";
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string key;
    std::string reply_part;
  };
  // Each case pairs a route with the setting it reads and the part of the reply that shows the
  // value was treated as absent.
  const Case cases[] = {
      {"GET", "/api/platform/status", "", "platform.user", R"("username":"")"},
      {"POST", "/api/platform/store/uninstall", R"({"name":"demo"})", "app.source.demo",
       R"({"detail":"应用 demo 非商店安装，无来源记录","ok":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The capture is created per case, so each case counts only its own records.
    test::LogCapture logs(log::Level::kWarn);
    const auto answer =
        c.body.empty() ? f.request(c.method, c.path) : f.request(c.method, c.path, c.body);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_NE(answer->find(c.reply_part), std::string::npos) << *answer;
    const auto warned = logs.starting_with(read_failed);
    // Exactly one record starts with the read-failure prefix. It is at WARN, on the platform
    // target, with a single `key` field naming the setting.
    ASSERT_EQ(warned.size(), 1u) << "WARN records: " << logs.records().size();
    EXPECT_EQ(warned[0].level, log::Level::kWarn);
    EXPECT_EQ(warned[0].target, "velkor_admin::platform");
    ASSERT_EQ(warned[0].fields.size(), 1u);
    EXPECT_EQ(warned[0].fields[0].name, "key");
    EXPECT_EQ(warned[0].fields[0].value.to_string(), c.key);
  }
}

}  // namespace
}  // namespace velkor::admin
