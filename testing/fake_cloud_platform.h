// A fake cloud platform for tests: a TLS server on 127.0.0.1 whose certificate chains to a
// throw-away root (made with the openssl command line when the fake starts) that the client
// under test pins.
//
// It checks every request on its own, with code of its own (none of the client's):
//   - signatures: canonical text "<method>\n<path>\n<ts>\n<nonce>\n<sha256 hex of the body>",
//     HMAC-SHA256 under the session's signing key, the time within the window, a nonce never
//     seen before; a request that fails is answered 401 SIGN_INVALID and recorded as refused;
//   - envelopes: request bodies sealed under HMAC-SHA256(signing key, label) (signed calls) or
//     under the boot key (notices and agreements) are opened; replies to a request that said
//     X-Enc are sealed the same way.
// Built in: accounts and their login, token refresh (each issues a new session), logout,
// expiry of access tokens, the boot key, the announcement, the agreements and their
// confirmation, AI chat (by default "echo: " and the last message) and layout. Scripted replies
// (on) come before the built-in behaviour; a reply may be delayed. Requests without either get
// 404 NOT_FOUND. The server stops when destroyed, and by itself once its lifetime has passed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::test {

struct CloudReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw bytes
  // Sealed under the request's key (its session's, or the boot key on the boot channel; a
  // random one when it has none) and sent as {"enc":1,"payload":...} with x-enc.
  bool seal = false;
  std::chrono::milliseconds delay{0};  // cut short when the server stops

  static CloudReply json(int status, const nlohmann::json& body);
  // {"error": {"code": code, "message": message}}
  static CloudReply error(int status, std::string_view code, std::string_view message);
};

// A 200 reply whose body is streamed in pieces: `bytes` bytes of 'v' with that length
// declared; `cut_after` ends the connection after that many; `endless` sends without end
// (chunked, no length); `stall_after` sends that many and then nothing until the server stops.
struct CloudStream {
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> cut_after = std::nullopt;
  std::optional<std::uint64_t> stall_after = std::nullopt;
  bool endless = false;
};

struct CloudRequest {
  enum class Signature { kUnsigned, kValid, kRefused };

  std::string method;
  std::string path;   // raw, up to the "?"
  std::string query;  // raw, after the "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string raw_body;
  nlohmann::json body;  // the JSON body, opened when it came sealed; null when none or not JSON
  bool sealed = false;  // the body came in an envelope that opened
  Signature signature = Signature::kUnsigned;
  std::string signature_fault;  // why a refused signature was refused

  std::optional<std::string> header(std::string_view name) const;
};

class FakeCloudPlatform {
 public:
  struct Options {
    std::string label = "vk1";  // of the payload key derivation
    std::chrono::seconds lifetime{120};
    std::chrono::seconds signature_window{300};
    // The address the server's certificate is made out for; the server listens on 127.0.0.1
    // whatever it says, so another address makes a certificate that does not match.
    std::string certificate_ip = "127.0.0.1";
  };
  struct Session {
    std::string access_token;
    std::string refresh_token;
    std::string sign_key;
  };

  FakeCloudPlatform();
  explicit FakeCloudPlatform(Options options);
  ~FakeCloudPlatform();
  FakeCloudPlatform(const FakeCloudPlatform&) = delete;
  FakeCloudPlatform& operator=(const FakeCloudPlatform&) = delete;

  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  // The test root, standard Base64 of its DER form: what the client pins.
  const std::string& root_der_base64() const;
  // The same root as PEM text: what a root-certificate file holds.
  const std::string& root_pem() const;

  // Login of `username` with `password` answers {token, refresh_token, sign_key, enc: true,
  // user, agreement: {user_version, privacy_version}} (user_version "u1", privacy_version "p1").
  void add_account(std::string username, std::string password, nlohmann::json user);
  // Members set on every later login / refresh reply (a null value removes the member),
  // replacing the patch given before.
  void set_login_patch(nlohmann::json members);
  void set_refresh_patch(nlohmann::json members);
  // Every access token issued so far answers 401 with this code from now on.
  void expire_access_tokens(std::string code = "TOKEN_INVALID");
  // Every refresh token issued so far is refused (401 TOKEN_INVALID) from now on.
  void revoke_refresh_tokens();
  // Every session issued, oldest first.
  std::vector<Session> sessions() const;

  // The boot key (32 raw bytes) that GET /api/v1/enc/boot hands out.
  std::string boot_key() const;
  void set_announcement(nlohmann::json announcement);
  void set_agreements(nlohmann::json agreements);
  // The `reply` member of AI chat answers (by default "echo: " and the last message's content)
  // and the `layout` member of layout answers (by default {"blocks": [content]}).
  void set_chat_reply(nlohmann::json reply);
  void set_layout(nlohmann::json layout);

  // The store: an app's detail (GET /api/v1/store/apps/<key>, its `app_key` added) and its
  // package (GET /api/v1/store/apps/<key>/download/content, with x-vkp-sha256 when
  // `digest_header` is given). The catalogue GET /api/v1/store/apps answers {apps: [every
  // detail, in key order], categories: [], size: 20, total}. All three need a live access token.
  void add_store_app(std::string key, nlohmann::json detail, std::string package,
                     std::optional<std::string> digest_header = std::nullopt);

  // Queues a streamed reply for one request, before any queued by on().
  void on_stream(std::string_view method, std::string_view path, CloudStream stream);

  // Queues `reply` for one request of `method` + raw `path`; queued replies go first, in order.
  void on(std::string_view method, std::string_view path, CloudReply reply);

  std::vector<CloudRequest> requests() const;
  std::vector<CloudRequest> requests_to(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::test
