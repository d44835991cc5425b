// The account session against the fake cloud platform: login and its refusals, the sealed
// settings, expiry with one automatic refresh and the replayed call, logout, status, and that
// no secret reaches a log line, an audit entry, a reply or the database file in the clear.
#include "cloud/session.h"

#include <gtest/gtest.h>

#include "cloud/account.h"
#include "testing/cloud_test_support.h"

namespace velkor::cloud {
namespace {

using namespace velkor::test;

// The call the tests send, and repeat after a refresh, on the long client.
constexpr std::string_view kChat = "/api/v1/console/ai/chat";
// The operator's confirmation of the agreements: not part of the session.
constexpr std::string_view kConfirmedSetting = "platform.agree.confirmed";

class PlatformSession : public PlatformTest {
 protected:
  // One signed chat call through call_platform_with_refresh, with the text as the user message.
  PlatformResult chat(std::string text) {
    return call_platform_with_refresh(
        *client_, HttpKind::kLong, "POST", std::string(kChat),
        json{{"max_tokens", 10}, {"messages", {{{"content", text}, {"role", "user"}}}}});
  }
  // Lists the session settings that exist, in the same order clear_platform_session deletes them,
  // as strings comparable with a vector<string>.
  std::vector<std::string> session_keys_present() {
    std::vector<std::string> present;
    for (auto key : {kTokenSetting, kRefreshTokenSetting, kSignKeySetting, kEncSetting,
                     kUserSetting}) {
      if (setting(key)) present.emplace_back(key);
    }
    return present;
  }
};

TEST_F(PlatformSession, LoginStoresTheSessionSealed) {
  // The username has surrounding spaces and a tab. The "alice" in the reply, the request and the
  // audit target shows it is trimmed.
  const json reply = platform_login(*client_, *audit_, "  alice\t", std::string(kPassword));
  EXPECT_EQ(reply, json({{"ok", true},
                         {"username", "alice"},
                         {"uc_url", "https://uc.example.test"},
                         {"endpoint", fake_.base_url()}}));
  const auto sent = fake_.requests_to("POST", "/api/v1/console/login").at(0);
  // The name is trimmed, the password sent as given; keys in byte order, no signature.
  EXPECT_EQ(sent.raw_body, R"({"password":"pa ss-w0rd","username":"alice","version":"1.0.4"})");
  EXPECT_FALSE(sent.header("X-Sign").has_value());
  EXPECT_FALSE(sent.header("Authorization").has_value());

  const auto session = fake_.sessions().at(0);
  // sealed() reads back the opened values, which must equal what the fake platform issued.
  EXPECT_EQ(sealed(kTokenSetting), session.access_token);
  EXPECT_EQ(sealed(kRefreshTokenSetting), session.refresh_token);
  EXPECT_EQ(sealed(kSignKeySetting), session.sign_key);
  EXPECT_EQ(setting(kEncSetting), "1");
  EXPECT_EQ(setting(kUserSetting), R"({"id":7,"username":"alice"})");
  EXPECT_EQ(setting(kAgreeServerSetting), R"({"privacy_version":"p1","user_version":"u1"})");
  // The stored text of each secret carries the prefix dpapi:v1:, so the raw setting is the sealed
  // form.
  for (auto key : {kTokenSetting, kRefreshTokenSetting, kSignKeySetting}) {
    EXPECT_TRUE(setting(key)->starts_with("dpapi:v1:")) << key;
  }
  // The raw database file is searched for each secret, so no copy of it is stored in the clear.
  const std::string file = database_bytes();
  for (const auto& secret : {session.access_token, session.refresh_token, session.sign_key}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }

  const auto audit = audit_->snapshot();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].actor, "platform");
  EXPECT_EQ(audit[0].action, "platform.login");
  EXPECT_EQ(audit[0].target, "alice");
  EXPECT_EQ(audit[0].detail, "平台账号已登录（双令牌+签名通道）");
  EXPECT_EQ(platform_status(*client_), json({{"ok", true},
                                             {"logged_in", true},
                                             {"username", "alice"},
                                             {"endpoint", fake_.base_url()},
                                             {"uc_url", "https://uc.example.test"}}));
}

TEST_F(PlatformSession, LoginRefusalsStoreNothing) {
  set(kEncSetting, "keep");
  // sends is false for input that is refused before any request goes out.
  struct Case {
    const char* name;
    std::string username;
    std::string password;
    json patch;                   // of the platform's login reply
    std::optional<CloudReply> reply;  // instead of the platform's own
    json expected;
    bool sends = true;
  };
  auto refusal = [](std::string_view code, std::string_view detail) {
    return json{{"ok", false}, {"reason_code", code}, {"detail", detail}};
  };
  // enc false, null and the text "true" all refuse the login, so only a JSON true is accepted.
  const std::string enc_required(kEncRequiredText);
  const std::vector<Case> cases = {
      {"blank username", " \t ", "x", {}, {}, refusal("BAD_INPUT", "用户名与密码不能为空"), false},
      {"empty password", "alice", "", {}, {}, refusal("BAD_INPUT", "用户名与密码不能为空"), false},
      {"wrong password", "alice", "nope", {}, {}, refusal("BAD_CREDENTIALS", "用户名或密码错误")},
      {"enc false", "alice", std::string(kPassword), {{"enc", false}}, {},
       refusal("ENC_REQUIRED", enc_required)},
      {"enc absent", "alice", std::string(kPassword), {{"enc", nullptr}}, {},
       refusal("ENC_REQUIRED", enc_required)},
      {"enc as text", "alice", std::string(kPassword), {{"enc", "true"}}, {},
       refusal("ENC_REQUIRED", enc_required)},
      {"no token", "alice", std::string(kPassword), {{"token", nullptr}}, {},
       refusal("BAD_RESPONSE", "平台响应缺少 token")},
      {"empty token", "alice", std::string(kPassword), {{"token", ""}}, {},
       refusal("BAD_RESPONSE", "平台响应缺少 token")},
      {"reply not an object", "alice", std::string(kPassword), {},
       CloudReply::json(200, json::array({1})), refusal("BAD_RESPONSE", "平台响应缺少 token")},
      {"platform failure", "alice", std::string(kPassword), {},
       CloudReply::error(503, "MAINTENANCE", "维护中"), refusal("MAINTENANCE", "维护中")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests are cleared and the login patch reset for each case, so counts and replies belong
    // to that case alone.
    fake_.clear_requests();
    fake_.set_login_patch(c.patch);
    if (c.reply) fake_.on("POST", "/api/v1/console/login", *c.reply);
    const json reply = platform_login(*client_, *audit_, c.username, c.password);
    EXPECT_EQ(reply, c.expected);
    EXPECT_EQ(fake_.count("POST", "/api/v1/console/login"), c.sends ? 1u : 0u);
    // Only platform.enc remains, still "keep": a refused login neither deletes nor rewrites it,
    // and stores no agreement.
    EXPECT_EQ(session_keys_present(), std::vector<std::string>{"platform.enc"});
    EXPECT_EQ(setting(kEncSetting), "keep");
    EXPECT_FALSE(setting(kAgreeServerSetting));
    EXPECT_TRUE(audit_->snapshot().empty());
  }
}

TEST_F(PlatformSession, AUserWithoutANameLogsInUnderTheEmptyName) {
  fake_.set_login_patch({{"user", {{"id", 1}}}});
  // A user record without a username logs in under the empty name, in the reply and the audit
  // target alike.
  EXPECT_EQ(login()["username"], "");
  EXPECT_EQ(audit_->snapshot().at(0).target, "");
}

TEST_F(PlatformSession, AnExpiredTokenIsRefreshedOnceAndTheCallReplayed) {
  ASSERT_EQ(login()["ok"], true);
  // From here one chat must run as: first call refused, one refresh, repeated call accepted.
  fake_.expire_access_tokens("AUTH_EXPIRED");
  LogCapture logs(log::Level::kInfo);
  const auto r = chat("hello");
  EXPECT_EQ(r, json({{"reply", "echo: hello"}}));
  // The refresh is logged once at INFO under the client target.
  EXPECT_EQ(logs.with_message("平台访问令牌已自动刷新").size(), 1u);
  EXPECT_EQ(logs.with_message("平台访问令牌已自动刷新").at(0).target,
            "velkor_admin::platform::client");

  const auto sessions = fake_.sessions();
  // Two sessions exist at the fake: one from the login, one from the refresh.
  ASSERT_EQ(sessions.size(), 2u);
  const auto refreshes = fake_.requests_to("POST", "/api/v1/console/refresh");
  ASSERT_EQ(refreshes.size(), 1u);
  // The refresh sends the first session's refresh token and no Authorization header.
  EXPECT_EQ(refreshes[0].body, json({{"refresh_token", sessions[0].refresh_token}}));
  EXPECT_FALSE(refreshes[0].header("Authorization").has_value());
  const auto chats = fake_.requests_to("POST", std::string(kChat));
  ASSERT_EQ(chats.size(), 2u);
  // The first call used the old token and the repeat used the new one. This shows the repeated
  // call reads the settings afresh.
  EXPECT_EQ(chats[0].header("Authorization"), "Bearer " + sessions[0].access_token);
  EXPECT_EQ(chats[1].header("Authorization"), "Bearer " + sessions[1].access_token);
  // The repeat is signed validly with the new key and its body sealed.
  EXPECT_EQ(chats[1].signature, CloudRequest::Signature::kValid);
  EXPECT_TRUE(chats[1].sealed);
  EXPECT_EQ(sealed(kTokenSetting), sessions[1].access_token);
  EXPECT_EQ(sealed(kSignKeySetting), sessions[1].sign_key);
  EXPECT_EQ(sealed(kRefreshTokenSetting), sessions[1].refresh_token);
}

TEST_F(PlatformSession, ARefreshCannotTurnEncryptionOffAndKeepsWhatItLeavesOut) {
  ASSERT_EQ(login()["ok"], true);
  const std::string first_key = fake_.sessions().at(0).sign_key;
  // Both refresh patches leave out sign_key, one with enc null and one with enc false; neither may
  // clear the flag or the key.
  for (const json& patch : {json{{"enc", nullptr}, {"sign_key", nullptr}},
                            json{{"enc", false}, {"sign_key", nullptr}}}) {
    SCOPED_TRACE(patch.dump());
    fake_.set_refresh_patch(patch);
    fake_.expire_access_tokens();
    // Requests are cleared after expiring, so the two chats counted are this pass's first call and
    // its repeat.
    fake_.clear_requests();
    ASSERT_TRUE(chat("still sealed"));
    EXPECT_EQ(setting(kEncSetting), "1");
    // The stored signing key stays; the platform keeps the session's first one.
    EXPECT_EQ(sealed(kSignKeySetting), first_key);
    const auto chats = fake_.requests_to("POST", std::string(kChat));
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_TRUE(chats[1].sealed);
    // The repeat still declares and seals encryption after a refresh that did not declare it.
    EXPECT_EQ(chats[1].header("X-Enc"), "aes-256-gcm");
  }
}

TEST_F(PlatformSession, RefreshOutcomes) {
  // A refused refresh ends the session and answers the first failure.
  ASSERT_EQ(login()["ok"], true);
  fake_.expire_access_tokens("TOKEN_INVALID");
  // Revoking refresh tokens makes the refresh refused. The chat returns the first call's error,
  // the session is cleared, and no repeat is sent.
  fake_.revoke_refresh_tokens();
  EXPECT_EQ(chat("x"), std::unexpected(PlatformError{"TOKEN_INVALID", "访问令牌已过期"}));
  EXPECT_TRUE(session_keys_present().empty());
  EXPECT_EQ(fake_.count("POST", std::string(kChat)), 1u);

  // No refresh token: the failure comes back unchanged and the session stays.
  ASSERT_EQ(login()["ok"], true);
  (void)store::delete_setting(*store_, kRefreshTokenSetting);
  fake_.expire_access_tokens("AUTH_EXPIRED");
  fake_.clear_requests();
  EXPECT_EQ(chat("x"), std::unexpected(PlatformError{"AUTH_EXPIRED", "访问令牌已过期"}));
  EXPECT_EQ(fake_.count("POST", "/api/v1/console/refresh"), 0u);
  // Without a refresh token no refresh is sent and the token stays.
  EXPECT_TRUE(sealed(kTokenSetting));

  // A refresh that fails otherwise keeps the session; a second failure is not refreshed again.
  ASSERT_EQ(login()["ok"], true);
  fake_.expire_access_tokens("AUTH_EXPIRED");
  // A 502 UPSTREAM refresh failure does not end the session, so the token is kept.
  fake_.on("POST", "/api/v1/console/refresh", CloudReply::error(502, "UPSTREAM", "上游错误"));
  EXPECT_EQ(chat("x"), std::unexpected(PlatformError{"AUTH_EXPIRED", "访问令牌已过期"}));
  EXPECT_TRUE(sealed(kTokenSetting));
  // The two queued chat failures are the first call and its repeat. The result "still" is the
  // repeat's, and the single refresh shows the repeat is not refreshed again.
  fake_.on("POST", std::string(kChat), CloudReply::error(401, "AUTH_EXPIRED", "again"));
  fake_.on("POST", std::string(kChat), CloudReply::error(401, "AUTH_EXPIRED", "still"));
  fake_.clear_requests();
  EXPECT_EQ(chat("x"), std::unexpected(PlatformError{"AUTH_EXPIRED", "still"}));
  EXPECT_EQ(fake_.count("POST", "/api/v1/console/refresh"), 1u);

  // A refresh reply without a token stores the empty text: the session then reads as gone.
  fake_.set_refresh_patch({{"token", nullptr}});
  fake_.expire_access_tokens("AUTH_EXPIRED");
  // The refresh stored an empty token, so the repeat finds no session and fails as not logged in.
  EXPECT_EQ(chat("x"), std::unexpected(PlatformError{"NOT_LOGGED_IN", "尚未登录平台账号"}));
  EXPECT_FALSE(sealed(kTokenSetting));
  EXPECT_EQ(platform_status(*client_)["logged_in"], false);
}

TEST_F(PlatformSession, LogoutTellsThePlatformAndClearsTheSealedSettings) {
  ASSERT_EQ(login()["ok"], true);
  set(kConfirmedSetting, R"({"privacy_version":"p1","ts":1,"user_version":"u1"})");
  const auto session = fake_.sessions().at(0);
  EXPECT_EQ(platform_logout(*client_, *audit_), json({{"ok", true}, {"detail", "已退出平台账号"}}));
  const auto sent = fake_.requests_to("POST", "/api/v1/auth/logout");
  ASSERT_EQ(sent.size(), 1u);
  // Logout sends the old access token as Bearer and the refresh token in the body.
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + session.access_token);
  EXPECT_EQ(sent[0].body, json({{"refresh_token", session.refresh_token}}));
  EXPECT_TRUE(session_keys_present().empty());
  // The agreement records are not part of the session.
  EXPECT_TRUE(setting(kAgreeServerSetting));
  EXPECT_TRUE(setting(kConfirmedSetting));
  EXPECT_EQ(platform_status(*client_)["username"], "");
  EXPECT_EQ(platform_status(*client_)["logged_in"], false);
  EXPECT_EQ(audit_->snapshot().back().action, "platform.logout");
  // The audit target of a logout is "-", whatever the previous username.
  EXPECT_EQ(audit_->snapshot().back().target, "-");
  EXPECT_EQ(audit_->snapshot().back().detail, "平台账号已退出");

  // Logged out: no request, the same reply and entry.
  fake_.clear_requests();
  EXPECT_EQ(platform_logout(*client_, *audit_)["ok"], true);
  EXPECT_TRUE(fake_.requests().empty());
  // Three entries: the login, the first logout and this second logout, which sent no request.
  EXPECT_EQ(audit_->snapshot().size(), 3u);
  // A failing platform does not stop a logout.
  ASSERT_EQ(login()["ok"], true);
  // A platform error on logout still clears the local session and reports success.
  fake_.on("POST", "/api/v1/auth/logout", CloudReply::error(500, "DOWN", "down"));
  EXPECT_EQ(platform_logout(*client_, *audit_)["ok"], true);
  EXPECT_TRUE(session_keys_present().empty());
}

TEST_F(PlatformSession, NoSecretReachesALogAnAuditEntryOrAReply) {
  LogCapture logs;
  std::vector<json> replies;
  replies.push_back(login());
  fake_.expire_access_tokens("AUTH_EXPIRED");
  ASSERT_TRUE(chat("with refresh"));
  fake_.on("POST", std::string(kChat), CloudReply::error(400, "BAD", "bad"));
  ASSERT_FALSE(chat("failing"));
  replies.push_back(platform_status(*client_));
  replies.push_back(platform_logout(*client_, *audit_));
  // A failed login with a wrong password adds a second password to look for.
  replies.push_back(platform_login(*client_, *audit_, kUser, "wrong-password-123"));

  std::vector<std::string> secrets{std::string(kPassword), "wrong-password-123"};
  for (const auto& s : fake_.sessions()) {
    secrets.push_back(s.access_token);
    secrets.push_back(s.refresh_token);
    secrets.push_back(s.sign_key);
  }
  // Eight secrets: the two passwords, plus the access token, refresh token and signing key of each
  // of the two sessions (login and refresh).
  ASSERT_EQ(secrets.size(), 8u);
  std::string seen;
  for (const auto& r : logs.records()) {
    seen += r.message + "\n";
    // Each log field is written as name=value, so a secret in any field is found too.
    for (const auto& f : r.fields) seen += f.name + "=" + f.value.to_string() + "\n";
  }
  for (const auto& e : audit_->snapshot()) seen += e.target + " " + e.detail + "\n";
  for (const auto& r : replies) seen += r.dump() + "\n";
  // Guards against an empty text, in which every search would pass trivially.
  ASSERT_FALSE(seen.empty());
  for (const auto& secret : secrets) EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  // Only the password is searched for in the database file here; the session secrets are checked
  // in LoginStoresTheSessionSealed.
  EXPECT_EQ(database_bytes().find(std::string(kPassword)), std::string::npos);
}

}  // namespace
}  // namespace velkor::cloud
