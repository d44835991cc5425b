// The account routes of the in-process API: login, logout and status. Each returns the reply
// object (keys in ascending byte order when written). A failed cloud call is the reply
// {"ok": false, "reason_code": <code>, "detail": <message>}. Blocking: run them on the
// client's pool.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cloud/client.h"
#include "cloud/error.h"

namespace velkor::host {
class AuditRing;
}

namespace velkor::cloud {

inline constexpr std::string_view kEncRequiredText =
    "云端未声明加密能力，已拒绝建立明文会话（请确认连接的是官方云端）";

// {"ok": false, "reason_code": error.code, "detail": error.message}.
nlohmann::json failure_reply(const PlatformError& error);

// POST /api/platform/login. Without a configured platform refuses with the failure reply of
// not_configured_error(), before anything else. Refuses an empty username (after trimming) or
// password without a request; refuses a reply without a non-empty token (BAD_RESPONSE) or without
// `enc` true (ENC_REQUIRED), storing nothing; otherwise saves the session, records the audit entry
// platform.login and replies {ok, username, uc_url, endpoint}.
nlohmann::json platform_login(const PlatformClient& client, host::AuditRing& audit,
                              std::string_view username, const std::string& password);

// POST /api/platform/logout: tells the platform when a session is stored (its answer is not
// used), clears the session, records platform.logout and replies ok. Never fails.
nlohmann::json platform_logout(const PlatformClient& client, host::AuditRing& audit);

// GET /api/platform/status: {ok, logged_in, username, endpoint, uc_url}; no network call.
// Without a configured platform the reply also carries `configured`: false (the pages then show
// kNotConfiguredText instead of the cloud features); with one it has exactly those five keys. The
// user is read with read_config_value: a failed read is logged and shows no user.
nlohmann::json platform_status(const PlatformClient& client);

}  // namespace velkor::cloud
