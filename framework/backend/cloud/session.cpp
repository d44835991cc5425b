/*
 * Saves, clears and refreshes the platform session held in the settings store.
 * save_platform_session writes each member of a login or refresh reply to its own setting, sealing
 * the tokens and signing key through secretbox. clear_platform_session deletes the session keys.
 * call_platform_with_refresh wraps call_platform_signed: when the session has ended, it spends the
 * stored refresh token once, saves the refresh reply and repeats the call. The repeated call picks
 * up the token and key just saved, because each signed call reads the settings afresh.
 */
#include "cloud/session.h"

#include <fmt/format.h>

#include "cloud/reply.h"
#include "core/json/json_write.h"
#include "core/log.h"
#include "secretbox/secretbox.h"
#include "store/settings.h"

namespace velkor::cloud {

namespace {

constexpr std::string_view kTarget = "velkor_admin::platform";
constexpr std::string_view kClientTarget = "velkor_admin::platform::client";
constexpr std::string_view kRefreshPath = "/api/v1/console/refresh";

// Returns null for a value that is not an object, so a null or array reply can be probed without
// further checks.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Only these two codes end the session; network or HTTP_ERROR failures leave it in place.
bool session_over(const PlatformError& error) {
  return error.code == kTokenInvalid || error.code == kAuthExpired;
}

}  // namespace

// The WARN record carries the key but not the value.
void write_setting_logged(store::Store& store, std::string_view key, std::string_view value) {
  if (auto written = store::set_setting(store, key, value); !written) {
    log::warn(kTarget, fmt::format("framework_config 写入失败: {}", written.error().to_string()),
              {{"key", key}});
  }
}

void save_platform_session(const PlatformClient& client, const nlohmann::json& reply,
                           SessionReply kind) {
  store::Store& store = client.store();
  const auto* token = member(reply, "token");
  // put_sealed_setting logs its own failures and never writes a secret in the clear.
  (void)secretbox::put_sealed_setting(
      store, kTokenSetting, token != nullptr && token->is_string() ? token->get<std::string>() : "");
  if (const auto* user = member(reply, "user"); user != nullptr && !user->is_null()) {
    write_setting_logged(store, kUserSetting, core::json_text(*user));
  }
  // The refresh token and signing key are written only when they are strings; otherwise the stored
  // ones stay. For example, a refresh reply without sign_key keeps the session's first key.
  if (const auto* refresh = member(reply, "refresh_token"); refresh && refresh->is_string()) {
    (void)secretbox::put_sealed_setting(store, kRefreshTokenSetting, refresh->get<std::string>());
  }
  if (const auto* sign_key = member(reply, "sign_key"); sign_key && sign_key->is_string()) {
    (void)secretbox::put_sealed_setting(store, kSignKeySetting, sign_key->get<std::string>());
  }
  const auto* enc = member(reply, "enc");
  // Only a JSON true counts. The text "true" or null does not, so a login reply with either
  // deletes the flag and a refresh reply leaves it alone.
  if (enc != nullptr && enc->is_boolean() && enc->get<bool>()) {
    (void)store::set_setting(store, kEncSetting, "1");
  } else if (kind == SessionReply::kLogin) {
    (void)store::delete_setting(store, kEncSetting);
  }
  // Written whenever the member is present, so a null agreement is stored as the text null.
  if (const auto* agreement = member(reply, "agreement")) {
    write_setting_logged(store, kAgreeServerSetting, core::json_text(*agreement));
  }
}

void clear_platform_session(const PlatformClient& client) {
  // kAgreeServerSetting is not in the list, so the agreement versions outlive a logout.
  for (const auto key :
       {kTokenSetting, kRefreshTokenSetting, kSignKeySetting, kEncSetting, kUserSetting}) {
    (void)store::delete_setting(client.store(), key);
  }
}

PlatformResult call_platform_with_refresh(const PlatformClient& client, HttpKind http,
                                          const std::string& method, const std::string& path,
                                          const std::optional<nlohmann::json>& body) {
  auto first = call_platform_signed(client, http, method, path, body);
  // Success, and every failure that does not end the session, is returned untouched.
  if (first || !session_over(first.error())) return first;
  auto refresh_token = secretbox::get_sealed_setting(client.store(), kRefreshTokenSetting);
  // Without a readable refresh token there is nothing to try, so the first failure stands.
  if (!refresh_token) return first;
  // The refresh goes through the unauthenticated sender, so it does not carry the access token
  // that was just refused.
  auto refreshed =
      send_platform_unauthenticated(client, "POST", std::string(kRefreshPath),
                                    nlohmann::json{{"refresh_token", *refresh_token}}, std::nullopt);
  if (!refreshed) {
    // Only a session-ending refusal clears the session. Either way the caller gets the first
    // failure, not the refresh's.
    if (session_over(refreshed.error())) clear_platform_session(client);
    return first;
  }
  save_platform_session(client, *refreshed, SessionReply::kRefresh);
  log::info(kClientTarget, "平台访问令牌已自动刷新");
  // There is exactly one repeat, and its result is returned as it is; a second session-ending
  // failure is not refreshed again.
  return call_platform_signed(client, http, method, path, body);
}

}  // namespace velkor::cloud
