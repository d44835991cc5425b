/*
 * Implements the boot channel, which encrypts platform requests with a key fetched once from the
 * platform and cached on the client, plus the notice and agreement routes built on it. key_for
 * returns the cached key or fetches and stores one, and send_boot_encrypted falls back to plain
 * requests while no key is held. The route handlers wrap each result in an {ok, ...} reply.
 * Confirming an agreement writes a setting and an audit entry only after the platform accepts it.
 * platform_agree_status compares that setting with the stored server record and makes no network
 * call.
 */
#include "cloud/boot.h"

#include <fmt/format.h>

#include "cloud/account.h"
#include "cloud/crypto.h"
#include "cloud/reply.h"
#include "cloud/session.h"
#include "core/base64.h"
#include "core/json/json_write.h"
#include "host/logs.h"
#include "secretbox/secretbox.h"
#include "store/settings.h"

namespace velkor::cloud {

namespace {

// Appended to the client's endpoint to form the URL of the key request.
constexpr std::string_view kBootPath = "/api/v1/enc/boot";

// A boot key from the platform, or none (transport failure, other status, bad body, missing or
// malformed boot_key, wrong length).
std::optional<std::string> fetch_boot_key(const PlatformClient& client) {
  qqapi::HttpRequest request;
  request.method = qqapi::HttpMethod::kGet;
  request.url = client.endpoint() + std::string(kBootPath);
  auto reply = exchange(client, HttpKind::kShort, std::move(request));
  // A transport failure or any status outside 200..299 yields no key, so the caller sends in plain
  // instead.
  if (!reply || reply->status < 200 || reply->status > 299) return std::nullopt;
  const auto value = parse_reply_json(reply->body);
  // A body that is not a JSON object, such as plain text, is refused here.
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("boot_key");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  auto key = core::base64_decode(it->get_ref<const std::string&>());
  // The decoded key must be exactly kPayloadKeyBytes long; the tests show 16-byte and 33-byte keys
  // being refused even though they decode.
  if (!key || key->size() != kPayloadKeyBytes) return std::nullopt;
  return key;
}

// The cached key wins; a key is stored only when the fetch succeeds, so after a failed fetch
// nothing is cached and the next call fetches again.
std::optional<std::string> key_for(PlatformClient& client) {
  if (auto key = client.boot_key()) return key;
  auto fetched = fetch_boot_key(client);
  if (fetched) client.store_boot_key(*fetched);
  return fetched;
}

// Missing members and non-object values both become JSON null, so route replies keep the same
// shape either way.
nlohmann::json member_or_null(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nlohmann::json(nullptr) : *it;
}

// A missing setting and one that is not valid JSON both give nullopt, so callers cannot tell them
// apart.
std::optional<nlohmann::json> setting_json(store::Store& store, std::string_view key) {
  auto text = store::get_setting(store, key);
  if (!text) return std::nullopt;
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A field agrees when it is missing from both records, or present in both with equal values.
bool field_agrees(const nlohmann::json& a, const nlohmann::json& b, std::string_view key) {
  const bool in_a = a.is_object() && a.contains(key);
  const bool in_b = b.is_object() && b.contains(key);
  if (!in_a && !in_b) return true;
  // JSON equality depends on type, so a user_version of "1" in one record and 1 in the other does
  // not agree.
  return in_a && in_b && a.at(std::string(key)) == b.at(std::string(key));
}

}  // namespace

PlatformResult send_boot_encrypted(PlatformClient& client, const std::string& method,
                                   const std::string& path, std::optional<std::string> token,
                                   std::optional<nlohmann::json> body) {
  auto key = key_for(client);
  // Without a key, the method, body and token go to the plain sender unchanged, and no X-Enc
  // header is set.
  if (!key) return send_platform_unauthenticated(client, method, path, std::move(body), token);

  // Any method other than exactly "GET" is sent as POST.
  const bool is_get = method == "GET";
  qqapi::HttpRequest request;
  request.method = is_get ? qqapi::HttpMethod::kGet : qqapi::HttpMethod::kPost;
  request.url = client.endpoint() + path;
  // Every keyed request carries X-Enc, GET included, although only a POST has a sealed body.
  request.headers.push_back({"X-Enc", "aes-256-gcm"});
  if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
  if (!is_get) {
    auto sealed =
        seal_platform_payload(*key, core::json_text(body ? *body : nlohmann::json(nullptr)));
    if (!sealed) {
      return std::unexpected(PlatformError{std::string(kEncSeal), std::string(kSealFailedText)});
    }
    request.headers.push_back({"Content-Type", "application/json"});
    // The envelope has exactly two members: a nonce derived from the current clock in milliseconds
    // and the sealed payload.
    request.body = core::json_text(nlohmann::json{{"nonce", request_nonce(client.clock().now_ms())},
                                                  {"payload", std::move(*sealed)}});
  }
  auto reply = exchange(client, HttpKind::kShort, std::move(request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The key is passed so a sealed reply can be opened. An empty unauthorized_code means a 401 gets
  // no code of its own and reports HTTP_ERROR.
  return read_platform_reply(reply->status, reply->headers, std::move(reply->body), key,
                             /*unauthorized_code=*/"");
}

nlohmann::json platform_announcement(PlatformClient& client) {
  auto reply = send_boot_encrypted(client, "GET", "/api/v1/announcement", std::nullopt,
                                   std::nullopt);
  // Any failure is swallowed here, so this route always answers ok, with a null announcement on
  // failure.
  return nlohmann::json{{"ok", true},
                        {"announcement", reply ? member_or_null(*reply, "announcement")
                                               : nlohmann::json(nullptr)}};
}

nlohmann::json platform_agreements(PlatformClient& client) {
  auto reply =
      send_boot_encrypted(client, "GET", "/api/v1/agreements", std::nullopt, std::nullopt);
  if (!reply) return failure_reply(reply.error());
  return nlohmann::json{{"ok", true}, {"agreements", member_or_null(*reply, "agreements")}};
}

nlohmann::json platform_confirm_agreement(PlatformClient& client, host::AuditRing& audit,
                                          const std::string& user_version,
                                          const std::string& privacy_version) {
  // The token may be absent, for example when nobody is signed in; the request then has no
  // Authorization header.
  auto token = secretbox::get_sealed_setting(client.store(), kTokenSetting);
  auto reply = send_boot_encrypted(
      client, "POST", "/api/v1/agreements/confirm", std::move(token),
      nlohmann::json{{"privacy_version", privacy_version}, {"user_version", user_version}});
  // This returns before any write, so a refused confirmation leaves neither the setting nor an
  // audit entry.
  if (!reply) return failure_reply(reply.error());
  (void)store::set_setting(client.store(), kAgreeConfirmedSetting,
                           core::json_text(nlohmann::json{{"privacy_version", privacy_version},
                                                          {"ts", client.clock().now_ms()},
                                                          {"user_version", user_version}}));
  // The result of the setting write is discarded, so the audit entry is recorded whether or not
  // that write succeeded.
  host::record_audit(audit, "platform", "platform.agreement", "-",
                     fmt::format("协议已确认留痕（user={} privacy={}）", user_version,
                                 privacy_version));
  return nlohmann::json{{"ok", true}, {"detail", "协议确认已留痕"}};
}

nlohmann::json platform_agree_status(const PlatformClient& client) {
  const auto confirmed = setting_json(client.store(), kAgreeConfirmedSetting);
  const auto server = setting_json(client.store(), kAgreeServerSetting);
  // Only user_version and privacy_version are compared; ts and any other member are ignored. Both
  // records must exist and parse unless the platform is not configured.
  const bool agreed = !client.configured() ||
                      (confirmed && server && field_agrees(*confirmed, *server, "user_version") &&
                       field_agrees(*confirmed, *server, "privacy_version"));
  // Each record is echoed as parsed, or as null when it is missing or not valid JSON.
  return nlohmann::json{{"ok", true},
                        {"needs_confirm", !agreed},
                        {"confirmed", confirmed.value_or(nullptr)},
                        {"server", server.value_or(nullptr)}};
}

nlohmann::json platform_update_state(store::Store& store) {
  // A missing or unparseable update setting both read as null.
  return nlohmann::json{{"ok", true}, {"update", setting_json(store, kUpdateSetting).value_or(nullptr)}};
}

}  // namespace velkor::cloud
