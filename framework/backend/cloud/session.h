// The cloud account session, kept in the settings: access token, refresh token and signing key
// (sealed), the declared encryption flag, the user record and the agreement versions the
// platform requires. Every signed call reads it afresh.
//
// Writes are best effort: a failed write is logged (WARN "framework_config 写入失败: {}" with
// the key) and otherwise ignored. Concurrent writers are not coordinated; the last write of
// each key wins.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/client.h"

namespace velkor::cloud {

inline constexpr std::string_view kUserSetting = "platform.user";
inline constexpr std::string_view kAgreeServerSetting = "platform.agree.server";

// Where a session reply comes from.
enum class SessionReply : std::uint8_t {
  kLogin,    // checked to declare encryption before it is saved
  kRefresh,  // may leave the declaration out: the stored encryption flag then stays as it was
};

// Stores a login or refresh reply: the token always (the empty text when there is none, which
// reads as no session), the refresh token and signing key when they are strings, the user
// when present and not null, the agreement when present (null included). platform.enc is set
// to "1" when the reply's `enc` is true; a login reply without it deletes platform.enc, a
// refresh reply without it leaves platform.enc as it was, so a refresh can never turn body
// encryption off for the session.
void save_platform_session(const PlatformClient& client, const nlohmann::json& reply,
                           SessionReply kind);

// Deletes platform.token, platform.refresh_token, platform.sign_key, platform.enc and
// platform.user, in that order, ignoring errors.
void clear_platform_session(const PlatformClient& client);

// call_platform_signed; when it fails with TOKEN_INVALID or AUTH_EXPIRED and a refresh token is
// stored, one refresh (POST /api/v1/console/refresh on the short client) and, when it succeeds,
// one more signed call whose result is returned as it is. A refresh refused with TOKEN_INVALID
// or AUTH_EXPIRED clears the session; every failed refresh returns the first failure.
PlatformResult call_platform_with_refresh(const PlatformClient& client, HttpKind http,
                                          const std::string& method, const std::string& path,
                                          const std::optional<nlohmann::json>& body);

// The setting written as JSON text, logging a failed write as WARN.
void write_setting_logged(store::Store& store, std::string_view key, std::string_view value);

}  // namespace velkor::cloud
