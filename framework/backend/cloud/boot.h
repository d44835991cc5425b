// The boot channel and the routes of notices and agreements.
//
// The boot channel encrypts with a key that the platform hands out on request (GET
// /api/v1/enc/boot) instead of the session's signing key, so content can be read before and
// independently of an account session. The key is fetched on first use and kept for the life
// of the process; until one is accepted, requests go in plain (send_platform_unauthenticated)
// and the next request tries the fetch again. Requests carry no signature.
//
// Route handlers return the reply object; they are blocking (run them on the client's pool).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/client.h"

namespace velkor::host {
class AuditRing;
}

namespace velkor::cloud {

inline constexpr std::string_view kAgreeConfirmedSetting = "platform.agree.confirmed";
inline constexpr std::string_view kUpdateSetting = "platform.update";

// One boot-channel exchange on the short client (see the file comment). With the key: X-Enc,
// a POST body sealed in the envelope {nonce, payload}, a sealed reply opened with the key;
// errors NETWORK_ERROR, ENC_SEAL, ENC_DECRYPT, HTTP_ERROR or the platform's own code (status
// 401 has no code of its own here).
PlatformResult send_boot_encrypted(PlatformClient& client, const std::string& method,
                                   const std::string& path, std::optional<std::string> token,
                                   std::optional<nlohmann::json> body);

// GET /api/platform/announcement: {ok: true, announcement: value or null}; a failure is
// dropped (announcement null).
nlohmann::json platform_announcement(PlatformClient& client);

// GET /api/platform/agreements: {ok: true, agreements: value or null}, or the failure reply.
nlohmann::json platform_agreements(PlatformClient& client);

// POST /api/platform/agreement/confirm: forwards both versions (with the stored access token
// when there is one); on success stores platform.agree.confirmed {privacy_version, ts,
// user_version}, records platform.agreement and replies ok; on failure stores nothing.
nlohmann::json platform_confirm_agreement(PlatformClient& client, host::AuditRing& audit,
                                          const std::string& user_version,
                                          const std::string& privacy_version);

// GET /api/platform/agree-status: {ok, needs_confirm, confirmed, server}; no network call.
// Without a configured platform nothing needs confirming: needs_confirm is false, whatever is
// stored.
nlohmann::json platform_agree_status(const PlatformClient& client);

// GET /api/platform/update-state: {ok: true, update: platform.update as JSON or null}.
nlohmann::json platform_update_state(store::Store& store);

}  // namespace velkor::cloud
