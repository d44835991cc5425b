#include "cloud/client.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "cloud/crypto.h"
#include "cloud/reply.h"
#include "core/ascii.h"
#include "core/json/json_write.h"
#include "core/utf8.h"
#include "secretbox/secretbox.h"
#include "store/settings.h"

namespace velkor::cloud {

namespace {

// A header value HTTP can carry: no control character but the tab.
bool valid_header_value(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

// The host of an http(s) address, lower-cased, without port, user part or final dot.
std::string host_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    url = url.substr(0, url.find(']') + 1);
  } else {
    url = url.substr(0, url.find(':'));
  }
  while (url.ends_with('.')) url.remove_suffix(1);
  return core::ascii_lower(url);
}

// Names under "invalid" never resolve (RFC 6761): they are refused without asking a resolver.
bool reserved_invalid_host(std::string_view host) {
  return host == "invalid" || host.ends_with(".invalid");
}

std::string resolve_text(std::string_view raw) {
  std::string_view text = core::trim_unicode_space(raw);
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// The setting `key` trimmed, else the variable `env` trimmed, else empty: a file path, whose
// slashes are its own.
std::string read_path_setting(store::Store& store, std::string_view key, std::string_view env) {
  if (auto value = store::get_setting(store, key)) {
    if (auto text = core::trim_unicode_space(*value); !text.empty()) return std::string(text);
  }
  const std::string env_name(env);
  if (const char* value = std::getenv(env_name.c_str()); value != nullptr) {
    return std::string(core::trim_unicode_space(value));
  }
  return {};
}

}  // namespace

std::string read_setting_env_default(store::Store& store, std::string_view key,
                                     std::string_view env, std::string_view fallback) {
  if (auto value = store::get_setting(store, key);
      value && !core::trim_unicode_space(*value).empty()) {
    return resolve_text(*value);
  }
  const std::string env_name(env);
  if (const char* value = std::getenv(env_name.c_str());
      value != nullptr && !core::trim_unicode_space(value).empty()) {
    return resolve_text(value);
  }
  return std::string(fallback);
}

bool platform_encryption_enabled(store::Store& store) {
  return store::get_setting(store, kEncSetting) == "1" &&
         !store::get_setting(store, kDisableEncSetting).has_value() &&
         secretbox::get_sealed_setting(store, kSignKeySetting).has_value();
}

std::shared_ptr<PlatformClient> PlatformClient::create(std::shared_ptr<store::Store> store,
                                                       PlatformClientOptions options) {
  return std::make_shared<PlatformClient>(Key{}, std::move(store), std::move(options));
}

PlatformClient::PlatformClient(Key, std::shared_ptr<store::Store> store,
                               PlatformClientOptions options)
    : store_(std::move(store)), options_(std::move(options)) {
  const auto& deployment = options_.deployment;
  endpoint_ = read_setting_env_default(*store_, kEndpointSetting, kEndpointEnv,
                                       deployment.endpoint);
  uc_url_ = read_setting_env_default(*store_, kUcUrlSetting, kUcUrlEnv, deployment.uc_url);
  pinned_ = endpoint_ == deployment.endpoint;
  configured_ = !(pinned_ && reserved_invalid_host(host_of(endpoint_)));
  if (!configured_) {  // no client: nothing is ever sent
    short_http_ = long_http_ = std::unexpected(std::string(kNotConfiguredText));
    return;
  }
  const PlatformTrust trust =
      pinned_ ? platform_trust(true, deployment.pinned_roots)
              : platform_trust_with_file(read_path_setting(*store_, kCaFileSetting, kCaFileEnv));
  short_http_ = build_platform_http_client(options_.short_timeout, trust);
  long_http_ = build_platform_http_client(options_.long_timeout, trust);
}

PlatformClient::~PlatformClient() {
  // The pool, which goes first, waits for the calls still running: their exchanges end now.
  closing_.store(true);
}

void PlatformClient::finish() {
  closing_.store(true);
  pool_.finish();
}

std::optional<std::string> PlatformClient::boot_key() const {
  std::lock_guard lock(boot_key_mutex_);
  return boot_key_;
}

void PlatformClient::store_boot_key(std::string key) {
  std::lock_guard lock(boot_key_mutex_);
  boot_key_ = std::move(key);
}

PlatformError network_error(const PlatformClient& client, std::string_view why) {
  return PlatformError{std::string(kNetworkError),
                       fmt::format(fmt::runtime(kNetworkErrorText), client.endpoint(), why)};
}

PlatformError not_configured_error() {
  return PlatformError{std::string(kNotConfigured), std::string(kNotConfiguredText)};
}

std::expected<RawReply, PlatformError> exchange(const PlatformClient& client, HttpKind kind,
                                                qqapi::HttpRequest request) {
  if (!client.configured()) return std::unexpected(not_configured_error());
  for (const auto& header : request.headers) {
    if (!valid_header_value(header.value)) {
      return std::unexpected(
          network_error(client, fmt::format("请求头 {} 的值不是有效的 HTTP 头", header.name)));
    }
  }
  const auto& http = client.http(kind);
  if (!http) return std::unexpected(network_error(client, http.error()));
  if (const auto host = host_of(request.url); reserved_invalid_host(host)) {
    return std::unexpected(
        network_error(client, fmt::format("无法解析主机 {}（保留域名；请用环境变量 "
                                          "VELKOR_PLATFORM_ENDPOINT 指定平台地址）",
                                          host)));
  }
  request.limits = http->limits;
  request.abandon = &client.closing();
  auto reply = http->client->send(request);
  if (reply) return RawReply{reply->status, std::move(reply->headers), std::move(reply->body)};
  if (reply.error().stage == qqapi::HttpError::Stage::kSend) {
    return std::unexpected(
        network_error(client, transport_failure_text(reply.error(), client.pinned())));
  }
  // The status arrived but the body did not: it counts as empty.
  return RawReply{reply.error().status, std::move(reply.error().headers), std::string()};
}

PlatformResult send_platform_request(const PlatformClient& client,
                                     const PlatformRequest& request) {
  const bool is_get = request.method == "GET";
  std::string body = !is_get && request.body ? core::json_text(*request.body) : std::string();

  std::optional<std::string> key;
  if (request.sign_key && platform_encryption_enabled(client.store())) {
    key = derive_payload_key(*request.sign_key, client.enc_label());
  }
  if (key && !is_get && !body.empty()) {
    auto sealed = seal_platform_payload(*key, body);
    if (!sealed) {
      return std::unexpected(PlatformError{std::string(kEncSeal), std::string(kSealFailedText)});
    }
    body = core::json_text(nlohmann::json{{"enc", 1}, {"payload", std::move(*sealed)}});
  }

  qqapi::HttpRequest http_request;
  http_request.method = is_get ? qqapi::HttpMethod::kGet : qqapi::HttpMethod::kPost;
  http_request.url = client.endpoint() + request.path;
  auto& headers = http_request.headers;
  if (request.token) headers.push_back({"Authorization", "Bearer " + *request.token});
  if (key) headers.push_back({"X-Enc", "aes-256-gcm"});
  if (request.sign_key) {
    const std::string ts = std::to_string(client.clock().now_ms() / 1000);
    const std::string nonce = request_nonce(client.clock().now_ms());
    const std::string_view route = std::string_view(request.path).substr(
        0, std::string_view(request.path).find('?'));
    const std::string canonical =
        fmt::format("{}\n{}\n{}\n{}\n{}", request.method, route, ts, nonce, sha256_hex(body));
    headers.push_back({"X-Sign-Ts", ts});
    headers.push_back({"X-Sign-Nonce", nonce});
    headers.push_back({"X-Sign", hmac_sha256_hex(*request.sign_key, canonical)});
  }
  if (!is_get) {
    headers.push_back({"Content-Type", "application/json"});
    http_request.body = std::move(body);
  }
  auto reply = exchange(client, request.http, std::move(http_request));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_platform_reply(reply->status, reply->headers, std::move(reply->body), key,
                             kTokenInvalid);
}

PlatformResult send_platform_unauthenticated(const PlatformClient& client, std::string method,
                                             std::string path,
                                             std::optional<nlohmann::json> body,
                                             std::optional<std::string> token) {
  return send_platform_request(client, PlatformRequest{.method = std::move(method),
                                                       .path = std::move(path),
                                                       .body = std::move(body),
                                                       .token = std::move(token),
                                                       .sign_key = std::nullopt,
                                                       .http = HttpKind::kShort});
}

PlatformResult call_platform_signed(const PlatformClient& client, HttpKind http,
                                    std::string method, std::string path,
                                    std::optional<nlohmann::json> body) {
  auto token = secretbox::get_sealed_setting(client.store(), kTokenSetting);
  if (!token) {
    return std::unexpected(PlatformError{std::string(kNotLoggedIn), std::string(kNotLoggedInText)});
  }
  return send_platform_request(client, PlatformRequest{.method = std::move(method),
                                                       .path = std::move(path),
                                                       .body = std::move(body),
                                                       .token = std::move(token),
                                                       .sign_key = secretbox::get_sealed_setting(
                                                           client.store(), kSignKeySetting),
                                                       .http = http});
}

}  // namespace velkor::cloud
