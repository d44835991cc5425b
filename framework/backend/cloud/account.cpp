/*
 * Implements the account replies of the platform API. Login sends the trimmed credentials without
 * a session, and checks that the reply has a non-empty token and `enc` set to true before it saves
 * the session and writes the audit entry. Logout tells the platform only when a sealed token is
 * stored, and clears the session whatever the answer. Status makes no network call: it reads the
 * stored user and checks whether a sealed token exists. Each refusal has the shape built by
 * `refusal`, so callers always get `ok`, `reason_code` and `detail` back.
 */
#include "cloud/account.h"

#include <fmt/format.h>

#include "cloud/session.h"
#include "cloud/app_store_records.h"
#include "secretbox/secretbox.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/version.h"
#include "host/logs.h"
#include "store/settings.h"

namespace velkor::cloud {

namespace {


// The one failure shape: `failure_reply` passes a PlatformError's code and message through it, and
// local checks call it directly.
nlohmann::json refusal(std::string_view code, std::string_view detail) {
  return nlohmann::json{{"ok", false}, {"reason_code", code}, {"detail", detail}};
}

// The user's name from a user object, when it is a string; else the empty text.
std::string username_of(const nlohmann::json& user) {
  // Anything that is not an object, such as null, an array or text, gives the empty name, so
  // callers can pass any stored value.
  if (!user.is_object()) return {};
  auto it = user.find("username");
  return it != user.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

nlohmann::json failure_reply(const PlatformError& error) {
  return refusal(error.code, error.message);
}

nlohmann::json platform_login(const PlatformClient& client, host::AuditRing& audit,
                              std::string_view username, const std::string& password) {
  if (!client.configured()) return failure_reply(not_configured_error());
  // The name is trimmed before the emptiness check, so a name of only spaces gets BAD_INPUT
  // without a request. The password is checked as it stands and is never trimmed.
  const std::string name(core::trim_unicode_space(username));
  if (name.empty() || password.empty()) return refusal("BAD_INPUT", "用户名与密码不能为空");
  auto reply = send_platform_unauthenticated(
      client, "POST", "/api/v1/console/login",
      nlohmann::json{{"password", password}, {"username", name}, {"version", core::kFrameworkVersion}},
      std::nullopt);
  if (!reply) return failure_reply(reply.error());
  const nlohmann::json& value = *reply;
  // The token must be non-empty text, so {"token": ""} and {"token": 5} both give BAD_RESPONSE.
  const auto token = value.is_object() ? value.find("token") : value.end();
  if (!value.is_object() || token == value.end() || !token->is_string() ||
      token->get_ref<const std::string&>().empty()) {
    return refusal("BAD_RESPONSE", "平台响应缺少 token");
  }
  // A missing `enc`, a text "true" or false all refuse. Nothing has been saved yet, so a refused
  // login leaves no session behind.
  const auto enc = value.find("enc");
  if (enc == value.end() || !enc->is_boolean() || !enc->get<bool>()) {
    return refusal("ENC_REQUIRED", kEncRequiredText);
  }
  save_platform_session(client, value, SessionReply::kLogin);
  const auto user = value.find("user");
  // The name shown and audited comes from the reply's `user` object, not from the name typed. A
  // missing `user` gives the empty name.
  const std::string logged_in = user != value.end() ? username_of(*user) : std::string();
  host::record_audit(audit, "platform", "platform.login", logged_in,
                     "平台账号已登录（双令牌+签名通道）");
  return nlohmann::json{{"ok", true},
                        {"username", logged_in},
                        {"uc_url", client.uc_url()},
                        {"endpoint", client.endpoint()}};
}

nlohmann::json platform_logout(const PlatformClient& client, host::AuditRing& audit) {
  // The refresh token is sent as empty text when none is stored. The platform's answer is
  // discarded, so a network failure still lets the local session be cleared below.
  if (auto token = secretbox::get_sealed_setting(client.store(), kTokenSetting)) {
    const auto refresh =
        secretbox::get_sealed_setting(client.store(), kRefreshTokenSetting).value_or("");
    (void)send_platform_unauthenticated(client, "POST", "/api/v1/auth/logout",
                                        nlohmann::json{{"refresh_token", refresh}},
                                        std::move(token));
  }
  clear_platform_session(client);
  host::record_audit(audit, "platform", "platform.logout", "-", "平台账号已退出");
  return nlohmann::json{{"ok", true}, {"detail", "已退出平台账号"}};
}

nlohmann::json platform_status(const PlatformClient& client) {
  std::string username;
  auto stored = read_config_value(client.store(), kUserSetting);
  if (stored) {
    // Parsing does not throw: stored text that is not valid JSON is discarded, and the username
    // stays empty.
    auto user = nlohmann::json::parse(*stored, nullptr, /*allow_exceptions=*/false);
    if (!user.is_discarded()) username = username_of(user);
  }
  // This only shows that a sealed token is present. A token the platform has expired still reports
  // logged_in true.
  const bool logged_in = secretbox::get_sealed_setting(client.store(), kTokenSetting).has_value();
  nlohmann::json reply{{"ok", true},
                       {"logged_in", logged_in},
                       {"username", username},
                       {"endpoint", client.endpoint()},
                       {"uc_url", client.uc_url()}};
  // The key is added only when the platform is not configured, so a configured client's reply
  // keeps the five keys.
  if (!client.configured()) reply["configured"] = false;
  return reply;
}

}  // namespace velkor::cloud
