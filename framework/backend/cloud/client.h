// The cloud platform client: one object per framework, built at start-up and shared for the
// life of the process. It holds the resolved endpoint and user-centre address, the settings
// store the session lives in, two HTTP clients (10 s for every call but the AI relay, 45 s for
// the AI relay) and the boot-channel key slot, and it is the host's AI relay (ai_relay.cpp).
//
// Every exchange goes through send_platform_request: it signs (with a signing key), seals the
// body (when the session declared encryption), sends, opens a sealed reply and maps every
// failure to a PlatformError. The session is read afresh from the settings for every call.
//
// A build that was given no platform (its built-in endpoint lies under the reserved name
// .invalid) and is not pointed at one by the setting or the variable knows no cloud platform:
// configured() is false and every exchange fails with PLATFORM_NOT_CONFIGURED, unsent.
//
// The exchanges are blocking (libcurl and SQLite); asynchronous callers run them on the
// client's own pool with run(), so no runtime thread waits on the network. No lock is held
// across a network wait. Secrets (signing key, tokens, password) are never logged and never
// part of an error text.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/error.h"
#include "cloud/http_clients.h"
#include "core/async/blocking_pool.h"
#include "core/clock.h"
#include "host/ai_relay.h"

namespace velkor::store {
class Store;
}

namespace velkor::cloud {

// Settings of the session and of the endpoint (framework_config keys).
inline constexpr std::string_view kEndpointSetting = "platform.endpoint";
inline constexpr std::string_view kUcUrlSetting = "platform.uc_url";
inline constexpr std::string_view kEndpointEnv = "VELKOR_PLATFORM_ENDPOINT";
inline constexpr std::string_view kUcUrlEnv = "VELKOR_PLATFORM_UC_URL";
// A PEM file of root certificates trusted besides the system's, for an endpoint other than the
// built-in one (a self-hosted platform with its own CA); the built-in endpoint stays pinned.
inline constexpr std::string_view kCaFileSetting = "platform.ca_file";
inline constexpr std::string_view kCaFileEnv = "VELKOR_PLATFORM_CA_FILE";
inline constexpr std::string_view kTokenSetting = "platform.token";
inline constexpr std::string_view kSignKeySetting = "platform.sign_key";
inline constexpr std::string_view kRefreshTokenSetting = "platform.refresh_token";
inline constexpr std::string_view kEncSetting = "platform.enc";
inline constexpr std::string_view kDisableEncSetting = "platform.disable_enc";

// The deployment's values, fixed when the program is built (deployment.cpp.in).
struct PlatformDeployment {
  std::string endpoint;
  std::string uc_url;
  std::string enc_label;                  // three ASCII bytes
  std::vector<std::string> pinned_roots;  // Base64 of DER: one RSA, one ECDSA root
};
const PlatformDeployment& built_in_deployment();

struct PlatformClientOptions {
  // The built-in endpoint (pinned when the resolved endpoint equals it byte for byte) and
  // user-centre address, the label and the pinned roots. Tests put their fake here.
  PlatformDeployment deployment = built_in_deployment();
  std::chrono::milliseconds short_timeout{10'000};
  std::chrono::milliseconds long_timeout{45'000};
  const core::Clock* clock = &core::Clock::system();  // signature times and nonces
};

enum class HttpKind : std::uint8_t { kShort, kLong };

// One call. `method` "GET" sends a GET, anything else a POST; `path` begins with "/" and may
// carry a query. A signing key turns on signing and allows encryption.
struct PlatformRequest {
  std::string method = {};
  std::string path = {};
  std::optional<nlohmann::json> body = std::nullopt;
  std::optional<std::string> token = std::nullopt;
  std::optional<std::string> sign_key = std::nullopt;
  HttpKind http = HttpKind::kShort;
};

class PlatformClient final : public host::AiRelay,
                             public std::enable_shared_from_this<PlatformClient> {
  struct Key {};

 public:
  // Resolves the endpoint and user-centre address (read_setting_env_default) and builds the
  // short client first, the long one second, both pinned exactly when the endpoint is the
  // built-in one; any other endpoint is checked against the system's roots and those of the
  // root-certificate file (platform.ca_file, else VELKOR_PLATFORM_CA_FILE), read here once. A
  // file that cannot be used is logged at ERROR and leaves no client: every call then fails
  // with the reason. Makes no request. `store` must be open.
  static std::shared_ptr<PlatformClient> create(std::shared_ptr<store::Store> store,
                                                PlatformClientOptions options = {});

  PlatformClient(Key, std::shared_ptr<store::Store> store, PlatformClientOptions options);
  ~PlatformClient() override;
  PlatformClient(const PlatformClient&) = delete;
  PlatformClient& operator=(const PlatformClient&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& uc_url() const { return uc_url_; }
  bool pinned() const { return pinned_; }
  // False when no cloud platform is configured (see the file comment).
  bool configured() const { return configured_; }
  store::Store& store() const { return *store_; }
  const core::Clock& clock() const { return *options_.clock; }
  const std::string& enc_label() const { return options_.deployment.enc_label; }

  // The HTTP client of that kind, or why it could not be built.
  const std::expected<PlatformHttp, std::string>& http(HttpKind kind) const {
    return kind == HttpKind::kLong ? long_http_ : short_http_;
  }

  // The boot-channel key: empty until the first accepted fetch; store_boot_key replaces it.
  std::optional<std::string> boot_key() const;
  void store_boot_key(std::string key);

  // Turns true when the client starts going away: exchanges still running then end within
  // about a second (qqapi::HttpRequest::abandon), so the end of the program waits for none.
  const std::atomic<bool>& closing() const { return closing_; }

  // Ends the client's work ahead of the program's exit: exchanges still running end within
  // about a second (closing() turns true) and are waited for, so their callers are resumed while
  // the executors they came from still run and nothing of the client is used once the process
  // ends. A call made later never runs (BlockingPool::finish). Idempotent.
  void finish();

  // Runs the blocking `call` on the client's pool and resumes the caller on its own executor.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F call) {
    return pool_.run(std::move(call));
  }

  // host::AiRelay (ai_relay.cpp): a signed call with one token refresh on the 45 s client.
  boost::asio::awaitable<host::AiResult> start_ai_layout(std::string content,
                                                         std::string style_hint) override;
  boost::asio::awaitable<host::AiResult> start_ai_chat(std::vector<host::AiChatTurn> messages,
                                                       std::uint32_t max_tokens) override;

 private:
  std::shared_ptr<store::Store> store_;
  PlatformClientOptions options_;
  std::string endpoint_;
  std::string uc_url_;
  bool pinned_ = false;
  bool configured_ = true;
  std::expected<PlatformHttp, std::string> short_http_;
  std::expected<PlatformHttp, std::string> long_http_;
  mutable std::mutex boot_key_mutex_;  // taken only to copy or replace the key
  std::optional<std::string> boot_key_;
  std::atomic<bool> closing_{false};
  core::BlockingPool pool_{2};  // last: its destructor waits for calls that use the rest
};

// The setting `key` trimmed of white space with every trailing "/" removed, when it is not
// empty after trimming; else the environment variable `env` the same way; else `fallback`
// unchanged. A failed read counts as an absent setting.
std::string read_setting_env_default(store::Store& store, std::string_view key,
                                     std::string_view env, std::string_view fallback);

// True exactly when platform.enc reads "1", platform.disable_enc is absent and a signing key
// is stored.
bool platform_encryption_enabled(store::Store& store);

// One exchange (see the file comment).
PlatformResult send_platform_request(const PlatformClient& client, const PlatformRequest& request);

// send_platform_request on the short client, without signing key.
PlatformResult send_platform_unauthenticated(const PlatformClient& client, std::string method,
                                             std::string path,
                                             std::optional<nlohmann::json> body,
                                             std::optional<std::string> token);

// send_platform_request with the stored access token and signing key: NOT_LOGGED_IN without
// sending when no token is stored; unsigned and unencrypted when no signing key is stored.
PlatformResult call_platform_signed(const PlatformClient& client, HttpKind http,
                                    std::string method, std::string path,
                                    std::optional<nlohmann::json> body);

// NETWORK_ERROR "无法连接平台服务（<endpoint>）: <why>".
PlatformError network_error(const PlatformClient& client, std::string_view why);

// PLATFORM_NOT_CONFIGURED with kNotConfiguredText.
PlatformError not_configured_error();

// A reply as the transport delivered it.
struct RawReply {
  std::uint16_t status = 0;
  std::vector<qqapi::HttpHeader> headers;
  std::string body;  // empty when it could not be read in full (too large, cut off)
};

// The transport step of every exchange, on the client of `kind` with its limits.
// PLATFORM_NOT_CONFIGURED without sending when no platform is configured. NETWORK_ERROR
// without sending when a header value is not valid in HTTP (only its name is told: values
// may be secrets), when the client could not be built, or when the address's host is under
// the reserved name "invalid" (never resolved); NETWORK_ERROR when nothing or no status came
// back, its reason in the words of transport_failure_text.
std::expected<RawReply, PlatformError> exchange(const PlatformClient& client, HttpKind kind,
                                                qqapi::HttpRequest request);

}  // namespace velkor::cloud
