#include "testing/fake_cloud_platform.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "testing/eventually.h"
#include "testing/openssl_cli.h"
#include "testing/request_log.h"

namespace velkor::test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- the fake's own cryptography (OpenSSL, nothing of the client's) ----

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Each byte becomes two lowercase digits, high nibble first: the byte 0xA5 gives "a5", so the
// output is twice the input's length.
std::string to_hex(std::string_view raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Gives the raw HMAC-SHA-256 (32 bytes). signature_fault compares it in hex, and handle uses it
// raw as the 32-byte AES-256 key that gcm_open requires.
std::string hmac(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(message), message.size(), out,
       &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string sha256_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, hence the
// +1 and the resize to its count: 32 bytes give 4*11+1 = 45 places, cut to 44.
std::string b64_encode(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(raw),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// EVP_DecodeBlock counts 3 bytes for every 4 characters, padding included, so the '=' count is
// taken off afterwards: "QQ==" decodes to 3 bytes, less 2 pad, leaving 1. Empty text or a length
// that is not a multiple of 4 is refused first.
std::optional<std::string> b64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(text),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  if (text.ends_with("==")) {
    pad = 2;
  } else if (text.ends_with("=")) {
    pad = 1;
  }
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Output layout before base64: a 12-byte random nonce, the ciphertext (GCM keeps the plaintext's
// length, so Final adds nothing), then the 16-byte tag written right after the ciphertext.
std::string gcm_seal(std::string_view key, std::string_view plain) {
  const std::string nonce = random_bytes(12);
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce));
  EVP_EncryptUpdate(ctx, o, &len, bytes(plain), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, o + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return b64_encode(nonce + out);
}

// 28 is the 12-byte nonce plus the 16-byte tag, so an empty plaintext is the smallest envelope.
// For a 40-byte raw envelope the cipher is bytes 12 to 23. The tag is set before Final, which
// returns 1 only when the tag matches; otherwise nullopt.
std::optional<std::string> gcm_open(std::string_view key, std::string_view sealed) {
  auto raw = b64_decode(sealed);
  if (!raw || raw->size() < 28 || key.size() != 32) return std::nullopt;
  const std::string nonce = raw->substr(0, 12);
  const std::string cipher = raw->substr(12, raw->size() - 28);
  std::string tag = raw->substr(raw->size() - 16);
  std::string plain(cipher.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce));
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, bytes(cipher),
                    static_cast<int>(cipher.size()));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  const int ok =
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) return std::nullopt;
  return plain;
}

bool is_lower_hex(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The 18-digit cap keeps std::stoll in signature_fault in range: 18 nines are below the largest
// long long, so no timestamp that passes here can throw.
bool is_digits(std::string_view s) {
  if (s.empty() || s.size() > 18) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Key of the scripts and streams maps, for example "POST /api/v1/console/ai/chat"; the query
// string is never part of it.
std::string key_of(std::string_view method, std::string_view path) {
  return std::string(method) + ' ' + std::string(path);
}

// Requests to these paths seal and open with the boot key instead of a session's key, so they work
// before any login.
bool boot_channel(std::string_view path) {
  return path == "/api/v1/announcement" || path == "/api/v1/agreements" ||
         path == "/api/v1/agreements/confirm";
}

// ---- the throw-away PKI ----

struct Pki {
  // Temporary folder holding the keys and certificates, removed by the constructor as soon as the
  // server has loaded them.
  fs::path dir;
  // The root certificate in DER, base64 on one line with no trailing newline.
  std::string root_der_base64;
  std::string root_pem;
};

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Any failed step throws, so a constructed fake always has a full chain. The steps make a
// self-signed P-256 root CA, then a server key and request whose CN is `certificate_ip`. They sign
// it with the root, adding an IP subjectAltName so a client checking the address accepts it, and
// export the root as DER. run_openssl runs in pki.dir, so the relative file names resolve there.
Pki make_pki(const std::string& certificate_ip) {
  std::string pattern = (fs::temp_directory_path() / "velkor-cloud-pki-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("fake cloud: mkdtemp");
  Pki pki{pattern, {}, {}};
  write(pki.dir / "root.cnf",
        "[req]\ndistinguished_name = dn\nx509_extensions = v3_ca\nprompt = no\n"
        "[dn]\nCN = Velkor Test Root\n"
        "[v3_ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
        "subjectKeyIdentifier = hash\n");
  write(pki.dir / "server.cnf",
        "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = " + certificate_ip + "\n");
  write(pki.dir / "server.ext",
        "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
        "extendedKeyUsage = serverAuth\nsubjectAltName = IP:" +
            certificate_ip + "\n");
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-config", "root.cnf", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "root.key", "-out", "root.pem",
       "-days", "2"},
      {"req", "-new", "-config", "server.cnf", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key", "-out", "server.csr"},
      {"x509", "-req", "-in", "server.csr", "-CA", "root.pem", "-CAkey", "root.key",
       "-set_serial", "2", "-days", "2", "-extfile", "server.ext", "-out", "server.pem"},
      {"x509", "-in", "root.pem", "-outform", "DER", "-out", "root.der"},
  };
  for (const auto& step : steps) {
    if (!run_openssl(step, {}, pki.dir)) {
      throw std::runtime_error("fake cloud: openssl " + step[0] + " failed");
    }
  }
  // The trailing CR and LF that the openssl command prints are stripped after this.
  auto b64 = run_openssl({"base64", "-A", "-in", "root.der"}, {}, pki.dir);
  if (!b64) throw std::runtime_error("fake cloud: openssl base64 failed");
  while (!b64->empty() && (b64->back() == '\n' || b64->back() == '\r')) b64->pop_back();
  pki.root_der_base64 = std::move(*b64);
  std::ifstream root(pki.dir / "root.pem", std::ios::binary);
  pki.root_pem.assign(std::istreambuf_iterator<char>(root), std::istreambuf_iterator<char>());
  if (pki.root_pem.empty()) throw std::runtime_error("fake cloud: root.pem not read");
  return pki;
}

}  // namespace

CloudReply CloudReply::json(int status, const nlohmann::json& body) {
  CloudReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = body.dump();
  return reply;
}

// Body shape {"error": {"code": ..., "message": ...}} with a JSON content type.
CloudReply CloudReply::error(int status, std::string_view code, std::string_view message) {
  return json(status, {{"error", {{"code", code}, {"message", message}}}});
}

// Names match regardless of case, and the first of several same-named headers wins.
std::optional<std::string> CloudRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

struct FakeCloudPlatform::Impl {
  struct Account {
    std::string password;
    json user;
  };
  // One issued login or refresh result. Tokens stay in the list after the session ends, so lookups
  // must check `ended`.
  struct SessionState {
    Session session;
    std::string username;
    std::optional<std::string> expired_code;  // set: the access token answers 401
    bool refresh_revoked = false;
    bool ended = false;  // logged out or replaced by a refresh
  };
  // What handle() worked out for one request.
  struct Outcome {
    CloudReply reply;
    // Whether handle encrypts the reply body into an {"enc", "payload"} envelope before sending
    // it.
    bool seal = false;
  };

  Options options;
  Pki pki;
  std::unique_ptr<httplib::SSLServer> server;
  std::uint16_t port = 0;
  std::thread listener;
  std::thread watchdog;

  // Guards every field below and `stopping`; mutable so the const accessors can lock it.
  mutable std::mutex mu;
  // Wakes delayed replies, stalled streams and the watchdog when `stopping` becomes true.
  std::condition_variable stop_cv;
  bool stopping = false;
  std::map<std::string, Account> accounts;
  // Members merged into each login reply by issue(): a null member removes that member from the
  // reply.
  json login_patch = json::object();
  json refresh_patch = json::object();
  std::vector<SessionState> sessions;
  // Every nonce of an accepted signature. It is never cleared, so a replayed nonce is refused for
  // the fake's whole life.
  std::set<std::string> nonces;
  // 32 random bytes per fake, served base64 by /api/v1/enc/boot and used to seal boot-channel
  // requests.
  std::string boot_key = random_bytes(32);
  json announcement = {{"id", "ann-1"}, {"title", "维护通知"}, {"content", "今晚维护"}};
  json agreements = {{"user", {{"version", "u1"}, {"title", "用户协议"}}},
                     {"privacy", {{"version", "p1"}, {"title", "隐私政策"}}}};
  json chat_reply;  // null: echo
  json layout;      // null: {"blocks": [content]}
  // Per method-and-path key, a FIFO of replies: each request takes and removes the front one.
  std::map<std::string, std::deque<CloudReply>> scripts;
  struct StoreApp {
    json detail;
    std::string package;
    std::optional<std::string> digest_header;
  };
  std::map<std::string, StoreApp> store_apps;
  std::map<std::string, std::deque<CloudStream>> streams;
  RequestLog<CloudRequest> recorded;
  // Counts issued sessions; together with a random suffix it keeps every token distinct.
  int issued = 0;

  // Linear search that also returns ended sessions; the routes decide what an ended session may
  // do.
  SessionState* by_access(std::string_view token) {
    for (auto& s : sessions) {
      if (s.session.access_token == token) return &s;
    }
    return nullptr;
  }

  // A new session and its reply. A refresh reply patched to leave out the signing key keeps
  // the signing key of the session it replaces (`previous_sign_key`).
  json issue(const std::string& username, const json& patch,
             const std::string* previous_sign_key = nullptr) {
    ++issued;
    // For the third session this gives tokens like "at-3-" followed by twelve hex digits, with
    // matching "rt-" and "sk-" forms.
    const std::string tag = std::to_string(issued) + "-" + to_hex(random_bytes(6));
    SessionState state;
    state.session = {"at-" + tag, "rt-" + tag, "sk-" + tag};
    // Only a patch with "sign_key": null plus a previous key keeps the old key. A refresh patched
    // that way omits the key from its reply while the new session still signs with the old one. A
    // login passes no previous key, so it gets a fresh key that its reply merely omits.
    const bool keeps_key = patch.is_object() && patch.contains("sign_key") &&
                           patch["sign_key"].is_null() && previous_sign_key != nullptr;
    if (keeps_key) state.session.sign_key = *previous_sign_key;
    state.username = username;
    sessions.push_back(state);
    json reply = {{"token", state.session.access_token},
                  {"refresh_token", state.session.refresh_token},
                  {"sign_key", state.session.sign_key},
                  {"enc", true},
                  {"user", accounts[username].user},
                  {"agreement", {{"privacy_version", "p1"}, {"user_version", "u1"}}}};
    // Patch merge: a null value erases the member, any other value replaces or adds it.
    if (patch.is_object()) {
      for (const auto& [k, v] : patch.items()) {
        if (v.is_null()) {
          reply.erase(k);
        } else {
          reply[k] = v;
        }
      }
    }
    return reply;
  }

  // The signature check of a request that carries X-Sign; empty when it holds.
  std::string signature_fault(const CloudRequest& rec, const SessionState* session) {
    const auto ts = rec.header("X-Sign-Ts").value_or("");
    const auto nonce = rec.header("X-Sign-Nonce").value_or("");
    const auto sign = rec.header("X-Sign").value_or("");
    // The session is checked first, so an unknown bearer token is reported before any malformed
    // header.
    if (session == nullptr) return "unknown bearer token";
    if (!is_digits(ts)) return "bad timestamp";
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The timestamp may lie on either side of now: with a 300-second window, a timestamp 301
    // seconds early or late is refused.
    if (std::llabs(now - std::stoll(ts)) > options.signature_window.count()) {
      return "timestamp outside the window";
    }
    if (!is_lower_hex(nonce)) return "bad nonce";
    if (nonces.contains(nonce)) return "nonce used before";
    // The signed text joins method, path without query, timestamp, nonce and the hex SHA-256 of
    // the raw body with newlines. It is keyed by the session's sign key and compared as lowercase
    // hex.
    const std::string canonical = rec.method + "\n" + rec.path + "\n" + ts + "\n" + nonce + "\n" +
                                  sha256_hex(rec.raw_body);
    if (to_hex(hmac(session->session.sign_key, canonical)) != sign) return "signature mismatch";
    // Recorded only after every check passes, so a refused request does not use up its nonce.
    nonces.insert(nonce);
    return {};
  }

  Outcome built_in(const CloudRequest& rec, SessionState* session) {
    const std::string& path = rec.path;
    const json& body = rec.body;
    // Empty string when the body is not an object or the member is missing or not a string.
    auto text = [&](std::string_view key) {
      return body.is_object() && body.contains(key) && body[key].is_string()
                 ? body[key].get<std::string>()
                 : std::string();
    };
    if (rec.method == "POST" && path == "/api/v1/console/login") {
      auto it = accounts.find(text("username"));
      // An unknown user and a wrong password get the same 401.
      if (it == accounts.end() || it->second.password != text("password")) {
        return {CloudReply::error(401, "BAD_CREDENTIALS", "用户名或密码错误")};
      }
      return {CloudReply::json(200, issue(it->first, login_patch))};
    }
    if (rec.method == "POST" && path == "/api/v1/console/refresh") {
      const std::string token = text("refresh_token");
      // The first session holding the token decides. If it has ended or been revoked, the search
      // stops with 401, so each refresh token works once: using it ends its session.
      for (auto& s : sessions) {
        if (s.session.refresh_token != token || token.empty()) continue;
        if (s.ended || s.refresh_revoked) break;
        s.ended = true;
        const std::string username = s.username;
        const std::string sign_key = s.session.sign_key;
        return {CloudReply::json(200, issue(username, refresh_patch, &sign_key))};
      }
      return {CloudReply::error(401, "TOKEN_INVALID", "刷新令牌无效")};
    }
    if (rec.method == "POST" && path == "/api/v1/auth/logout") {
      // Logout answers 200 even with no or an unknown bearer token.
      if (session != nullptr) session->ended = true;
      return {CloudReply::json(200, {{"ok", true}})};
    }
    if (rec.method == "GET" && path == "/api/v1/enc/boot") {
      return {CloudReply::json(200, {{"boot_key", b64_encode(boot_key)}})};
    }
    if (rec.method == "GET" && path == "/api/v1/announcement") {
      return {CloudReply::json(200, {{"announcement", announcement}})};
    }
    if (rec.method == "GET" && path == "/api/v1/agreements") {
      return {CloudReply::json(200, {{"agreements", agreements}})};
    }
    if (rec.method == "POST" && path == "/api/v1/agreements/confirm") {
      if (!body.is_object() || !body.contains("user_version") || !body.contains("privacy_version")) {
        return {CloudReply::error(400, "BAD_REQUEST", "缺少协议版本")};
      }
      return {CloudReply::json(200, {{"ok", true}})};
    }
    constexpr std::string_view kStore = "/api/v1/store/apps";
    // Store routes need a live session, and an expired one answers 401 with the code set by
    // expire_access_tokens.
    if (rec.method == "GET" && path.starts_with(kStore)) {
      if (session == nullptr || session->ended) {
        return {CloudReply::error(401, "TOKEN_INVALID", "访问令牌无效")};
      }
      if (session->expired_code) {
        return {CloudReply::error(401, *session->expired_code, "访问令牌已过期")};
      }
      if (path == kStore) {
        json apps = json::array();
        for (const auto& [key, app] : store_apps) apps.push_back(app.detail);
        // "size" is fixed at 20 and "total" counts every app, as there is no paging.
        const auto total = apps.size();
        return {CloudReply::json(200, {{"apps", std::move(apps)},
                                       {"categories", json::array()},
                                       {"size", 20},
                                       {"total", total}})};
      }
      // "/api/v1/store/apps/k1/download/content" leaves "/k1/download/content", is marked content,
      // and is cut to "/k1", looking up "k1". A path like "/api/v1/store/appsX" leaves "X", which
      // does not start with '/', so it gets 404.
      std::string rest = path.substr(kStore.size());
      constexpr std::string_view kContent = "/download/content";
      const bool content = rest.ends_with(kContent);
      if (content) rest.resize(rest.size() - kContent.size());
      auto it = rest.size() > 1 ? store_apps.find(rest.substr(1)) : store_apps.end();
      if (!rest.starts_with('/') || it == store_apps.end()) {
        return {CloudReply::error(404, "APP_NOT_FOUND", "应用不存在")};
      }
      if (!content) return {CloudReply::json(200, it->second.detail)};
      CloudReply reply;
      reply.headers = {{"Content-Type", "application/octet-stream"}};
      if (it->second.digest_header) reply.headers.emplace_back("x-vkp-sha256", *it->second.digest_header);
      reply.body = it->second.package;
      return {reply};
    }
    const bool ai_chat = rec.method == "POST" && path == "/api/v1/console/ai/chat";
    const bool ai_layout = rec.method == "POST" && path == "/api/v1/console/ai/layout";
    if (ai_chat || ai_layout) {
      if (session == nullptr || session->ended) {
        return {CloudReply::error(401, "TOKEN_INVALID", "访问令牌无效")};
      }
      if (session->expired_code) {
        return {CloudReply::error(401, *session->expired_code, "访问令牌已过期")};
      }
      // Beyond a live session, the AI routes need an X-Sign that signature_fault accepted.
      if (rec.signature != CloudRequest::Signature::kValid) {
        return {CloudReply::error(401, "SIGN_REQUIRED", "缺少请求签名")};
      }
      if (ai_chat) {
        // With no chat reply set, the reply echoes the last message: messages [{"content": "hi"}]
        // gives "echo: hi".
        json reply = chat_reply;
        if (reply.is_null()) {
          std::string last;
          if (body.is_object() && body["messages"].is_array() && !body["messages"].empty()) {
            last = body["messages"].back().value("content", "");
          }
          reply = "echo: " + last;
        }
        return {CloudReply::json(200, {{"reply", reply}})};
      }
      json result = layout;
      if (result.is_null()) result = {{"blocks", json::array({text("content")})}};
      return {CloudReply::json(200, {{"layout", result}})};
    }
    return {CloudReply::error(404, "NOT_FOUND", "no such route")};
  }

  // Runs on httplib's worker threads; several can be inside at once, serialised by mu.
  void handle(const httplib::Request& req, httplib::Response& res) {
    CloudRequest rec;
    rec.method = req.method;
    std::string_view target = req.target;
    const auto q = target.find('?');
    rec.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) rec.query = std::string(target.substr(q + 1));
    // httplib adds the connection's addresses and ports as request headers; dropping them leaves
    // only what the client sent in the recorded request.
    for (const auto& [name, value] : req.headers) {
      if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
          name != "LOCAL_PORT") {
        rec.headers.emplace_back(name, value);
      }
    }
    rec.raw_body = req.body;

    // Held from the session lookup to the sealing, and released only during a delay wait and
    // before the response is written.
    std::unique_lock lock(mu);
    SessionState* session = nullptr;
    if (auto auth = rec.header("Authorization"); auth && auth->starts_with("Bearer ")) {
      session = by_access(auth->substr(7));
    }
    const bool wants_enc = rec.header("X-Enc").has_value();
    std::string key;
    // The sealing key is the boot key on boot paths, else HMAC(sign key, options.label) for a
    // known session, else empty, which means no envelope can be opened.
    if (boot_channel(rec.path)) {
      key = boot_key;
    } else if (session != nullptr) {
      key = hmac(session->session.sign_key, options.label);
    }

    Outcome outcome;
    bool decided = false;
    // Signatures are checked only when X-Sign is present. A refused one decides a 401
    // SIGN_INVALID, but the body is still parsed and the request still recorded.
    if (rec.header("X-Sign")) {
      rec.signature_fault = signature_fault(rec, session);
      rec.signature = rec.signature_fault.empty() ? CloudRequest::Signature::kValid
                                                  : CloudRequest::Signature::kRefused;
      if (!rec.signature_fault.empty()) {
        outcome.reply = CloudReply::error(401, "SIGN_INVALID", rec.signature_fault);
        decided = true;
      }
    }
    // Parsed without throwing; a body that is not JSON becomes null.
    rec.body = json::parse(rec.raw_body, nullptr, false);
    if (rec.body.is_discarded()) rec.body = nullptr;
    // An X-Enc POST with a body must be {"payload": sealed}, and the opened plaintext replaces the
    // body. If it cannot be opened the body is null and, unless the signature already decided, the
    // answer is 400 ENC_BAD.
    if (wants_enc && rec.method == "POST" && !rec.raw_body.empty()) {
      std::optional<std::string> plain;
      if (!key.empty() && rec.body.is_object() && rec.body["payload"].is_string()) {
        plain = gcm_open(key, rec.body["payload"].get<std::string>());
      }
      rec.body = plain ? json::parse(*plain, nullptr, false) : json(nullptr);
      if (rec.body.is_discarded()) rec.body = nullptr;
      rec.sealed = plain.has_value();
      if (!plain && !decided) {
        outcome.reply = CloudReply::error(400, "ENC_BAD", "信封无法打开");
        decided = true;
      }
    }
    // Recorded after opening and checking, so tests see the plain body and the signature verdict,
    // even for refused requests.
    recorded.add(rec);

    std::optional<CloudStream> streamed;
    if (!decided) {
      // A queued stream wins over a scripted reply, which wins over the built-in routes; each
      // queued entry answers one request.
      auto it = streams.find(key_of(rec.method, rec.path));
      if (it != streams.end() && !it->second.empty()) {
        streamed = it->second.front();
        it->second.pop_front();
        decided = true;
      }
    }
    if (!decided) {
      auto it = scripts.find(key_of(rec.method, rec.path));
      if (it != scripts.end() && !it->second.empty()) {
        outcome.reply = std::move(it->second.front());
        it->second.pop_front();
        // A scripted reply chooses its own sealing, regardless of X-Enc.
        outcome.seal = outcome.reply.seal;
        decided = true;
      }
    }
    if (!decided) {
      outcome = built_in(rec, session);
      // Built-in replies are sealed only when the client sent X-Enc and a key exists. The boot
      // route stays plain because it hands out the key.
      outcome.seal = wants_enc && !key.empty() && rec.path != "/api/v1/enc/boot";
    }
    if (!decided && rec.path.ends_with("/download/content")) {
      outcome.seal = false;  // a package is never sealed by the fake: the client asks for none
    }
    // The wait releases mu and ends early when the fake stops, answering 503 instead of the reply.
    if (outcome.reply.delay.count() > 0) {
      stop_cv.wait_for(lock, outcome.reply.delay, [&] { return stopping; });
      if (stopping) {
        res.status = 503;
        return;
      }
    }
    CloudReply& reply = outcome.reply;
    if (outcome.seal) {
      // With no key (for example a scripted sealed reply to an anonymous request), a random key
      // makes the envelope one that no client can open.
      const std::string seal_key = key.empty() ? random_bytes(32) : key;
      reply.body = json{{"enc", 1}, {"payload", gcm_seal(seal_key, reply.body)}}.dump();
      reply.headers.emplace_back("X-Enc", "aes-256-gcm");
    }
    lock.unlock();

    res.status = reply.status;
    std::string content_type = "text/plain";
    // Content-Type is passed to set_content rather than set as a header; any other reply header is
    // copied, and the default type is text/plain.
    for (const auto& [name, value] : reply.headers) {
      if (iequals(name, "Content-Type")) {
        content_type = value;
      } else {
        res.set_header(name, value);
      }
    }
    // A stream ignores the reply's status and always starts as 200.
    if (streamed) {
      res.status = 200;
      stream(*streamed, "application/octet-stream", res);
      return;
    }
    res.set_content(reply.body, content_type);
  }

  // Pieces of 64 KiB of 'v'.
  void stream(const CloudStream& reply, const std::string& content_type, httplib::Response& res) {
    const std::string piece(64 * 1024, 'v');
    const auto cut = reply.cut_after;
    const auto stall = reply.stall_after;
    // Each write is capped at the next cut or stall point, so none crosses it. With a cut at
    // 100000, writes of 65536 then 34464 bytes are made, and at offset 100000 false drops the
    // connection. At a stall the provider waits until the fake stops, then ends.
    auto provide = [this, piece, cut, stall](std::uint64_t offset, std::uint64_t wanted,
                                             httplib::DataSink& sink) {
      if (cut && offset >= *cut) return false;  // drops the connection
      if (stall && offset >= *stall) {
        std::unique_lock lock(mu);
        stop_cv.wait(lock, [&] { return stopping; });
        return false;
      }
      std::uint64_t n = std::min<std::uint64_t>(wanted, piece.size());
      if (cut) n = std::min<std::uint64_t>(n, *cut - offset);
      if (stall) n = std::min<std::uint64_t>(n, *stall - offset);
      {
        // Checked before each write so a stopping fake ends streams instead of finishing them.
        std::lock_guard lock(mu);
        if (stopping) return false;
      }
      return sink.write(piece.data(), static_cast<std::size_t>(n));
    };
    if (reply.endless) {
      // The chunked provider keeps its own running offset in a counter that copies of the lambda
      // share, advancing 64 KiB per chunk.
      auto offset = std::make_shared<std::uint64_t>(0);
      res.set_chunked_content_provider(
          content_type, [provide, offset](std::size_t, httplib::DataSink& sink) {
            const std::uint64_t n = 64 * 1024;
            if (!provide(*offset, n, sink)) return false;
            *offset += n;
            return true;
          });
      return;
    }
    // A fixed-length stream announces reply.bytes as its length, and httplib asks for each range
    // by offset and length.
    res.set_content_provider(static_cast<std::size_t>(reply.bytes), content_type,
                             [provide](std::size_t offset, std::size_t length,
                                       httplib::DataSink& sink) {
                               return provide(offset, length, sink);
                             });
  }
};

FakeCloudPlatform::FakeCloudPlatform() : FakeCloudPlatform(Options{}) {}

FakeCloudPlatform::FakeCloudPlatform(Options options) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->options = std::move(options);
  // Throws when a certificate step fails, before any thread exists.
  impl->pki = make_pki(impl->options.certificate_ip);
  impl->server = std::make_unique<httplib::SSLServer>((impl->pki.dir / "server.pem").c_str(),
                                                      (impl->pki.dir / "server.key").c_str());
  // The server holds its key and certificate from here on: the folder goes at once, so a fake
  // ended by a signal (as the browser tests end theirs) leaves nothing in the temp folder.
  std::error_code removed;
  fs::remove_all(impl->pki.dir, removed);
  if (!impl->server->is_valid()) throw std::runtime_error("fake cloud: TLS server not valid");
  // 32 workers let that many requests be served at once, so delayed or stalled handlers do not
  // hold up the rest.
  impl->server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  impl->server->set_tcp_nodelay(true);
  impl->server->set_keep_alive_timeout(1);
  // A client on a busy machine may take seconds between connecting and its first TLS record
  // (a new connection loads the system's roots first): a tighter read limit would cut such a
  // handshake and fail a request that a real platform would have answered.
  impl->server->set_read_timeout(15);
  impl->server->set_write_timeout(15);
  // Request bodies up to 64 MiB are accepted.
  impl->server->set_payload_max_length(64 * 1024 * 1024);
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  // Every path of both methods goes to handle, which routes by itself.
  impl->server->Get(".*", handler);
  impl->server->Post(".*", handler);

  // Port 0 is asked of the system on loopback only, and the chosen port is kept for base_url.
  const int port = impl->server->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("fake cloud: cannot bind 127.0.0.1");
  impl->port = static_cast<std::uint16_t>(port);
  impl->listener = std::thread([impl] { impl->server->listen_after_bind(); });
  // Waits out options.lifetime. If nothing stopped the fake by then, it sets stopping, wakes every
  // waiter and stops the server; if the destructor stopped it first, it just returns.
  impl->watchdog = std::thread([impl] {
    std::unique_lock lock(impl->mu);
    if (!impl->stop_cv.wait_for(lock, impl->options.lifetime, [&] { return impl->stopping; })) {
      impl->stopping = true;
      lock.unlock();
      impl->stop_cv.notify_all();
      impl->server->stop();
    }
  });
  // The constructor returns only once the accept loop runs, so base_url is usable at once;
  // otherwise it throws after kEventuallyLimit.
  if (!velkor::test::eventually([impl] { return impl->server->is_running(); })) {
    throw std::runtime_error("fake cloud: the accept loop did not start");
  }
}

// stopping is set first so delayed replies answer 503 and stalled streams end. Only then are the
// server stopped and both threads joined; the watchdog wakes on the same condition.
FakeCloudPlatform::~FakeCloudPlatform() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server->stop();
  impl_->listener.join();
  impl_->watchdog.join();
}

std::string FakeCloudPlatform::base_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

const std::string& FakeCloudPlatform::root_der_base64() const { return impl_->pki.root_der_base64; }

const std::string& FakeCloudPlatform::root_pem() const { return impl_->pki.root_pem; }

void FakeCloudPlatform::add_account(std::string username, std::string password, json user) {
  std::lock_guard lock(impl_->mu);
  // A second account with the same username replaces the first.
  impl_->accounts[std::move(username)] = Impl::Account{std::move(password), std::move(user)};
}

void FakeCloudPlatform::set_login_patch(json members) {
  std::lock_guard lock(impl_->mu);
  impl_->login_patch = std::move(members);
}

void FakeCloudPlatform::set_refresh_patch(json members) {
  std::lock_guard lock(impl_->mu);
  impl_->refresh_patch = std::move(members);
}

void FakeCloudPlatform::expire_access_tokens(std::string code) {
  std::lock_guard lock(impl_->mu);
  // Affects only sessions that exist now; sessions issued later answer normally.
  for (auto& s : impl_->sessions) s.expired_code = code;
}

void FakeCloudPlatform::revoke_refresh_tokens() {
  std::lock_guard lock(impl_->mu);
  // Like expire_access_tokens, this touches only sessions already issued.
  for (auto& s : impl_->sessions) s.refresh_revoked = true;
}

std::vector<FakeCloudPlatform::Session> FakeCloudPlatform::sessions() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Session> out;
  // Includes ended sessions, in the order they were issued.
  for (const auto& s : impl_->sessions) out.push_back(s.session);
  return out;
}

std::string FakeCloudPlatform::boot_key() const {
  std::lock_guard lock(impl_->mu);
  return impl_->boot_key;
}

void FakeCloudPlatform::set_announcement(json announcement) {
  std::lock_guard lock(impl_->mu);
  impl_->announcement = std::move(announcement);
}

void FakeCloudPlatform::set_agreements(json agreements) {
  std::lock_guard lock(impl_->mu);
  impl_->agreements = std::move(agreements);
}

void FakeCloudPlatform::set_chat_reply(json reply) {
  std::lock_guard lock(impl_->mu);
  impl_->chat_reply = std::move(reply);
}

void FakeCloudPlatform::set_layout(json layout) {
  std::lock_guard lock(impl_->mu);
  impl_->layout = std::move(layout);
}

void FakeCloudPlatform::add_store_app(std::string key, json detail, std::string package,
                                      std::optional<std::string> digest_header) {
  std::lock_guard lock(impl_->mu);
  // The detail returned by the list and detail routes always carries "app_key" set to `key`; a
  // second app with the same key replaces the first.
  detail["app_key"] = key;
  impl_->store_apps[std::move(key)] =
      Impl::StoreApp{std::move(detail), std::move(package), std::move(digest_header)};
}

void FakeCloudPlatform::on_stream(std::string_view method, std::string_view path,
                                  CloudStream stream) {
  std::lock_guard lock(impl_->mu);
  // Queued per method and path; each stream answers one request and is then removed.
  impl_->streams[key_of(method, path)].push_back(stream);
}

void FakeCloudPlatform::on(std::string_view method, std::string_view path, CloudReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[key_of(method, path)].push_back(std::move(reply));
}

// Read straight from the request log without taking mu.
std::vector<CloudRequest> FakeCloudPlatform::requests() const { return impl_->recorded.all(); }

std::vector<CloudRequest> FakeCloudPlatform::requests_to(std::string_view method,
                                                         std::string_view path) const {
  return impl_->recorded.to(method, path);
}

std::size_t FakeCloudPlatform::count(std::string_view method, std::string_view path) const {
  return impl_->recorded.count(method, path);
}

void FakeCloudPlatform::clear_requests() { impl_->recorded.clear(); }

}  // namespace velkor::test
