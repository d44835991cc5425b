#include "qqapi/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/ascii.h"
#include "core/blocking_deadline.h"
#include "qqapi/kept_connection_test_support.h"
#include "testing/descriptors.h"
#include "testing/qqapi_test_support.h"
#include "testing/scoped.h"
#include "testing/tls_test_support.h"

namespace velkor::qqapi {
namespace {

using test::DropsEveryKeptConnection;
using test::FakeQqOpenApi;
using test::ScriptedReply;

// A TLS server on 127.0.0.1 that answers every request with status 200 in the protocol the
// client's offer (ALPN) lets it choose: HTTP/2 where "h2" is offered (the least of it: its
// settings, then a HEADERS frame of ":status: 200" per request; the connection is kept), else
// HTTP/1.1 (the body "ok", then the connection closes, so that each such request opens one of
// its own). Every request is recorded. Stops when destroyed, or by itself after a minute.
class AlpnServer {
 public:
  struct Arrived {
    std::string protocol;              // "h2" or "http/1.1"
    std::vector<std::string> offered;  // the protocols its connection's client offered, in order
    std::string body;
  };

  explicit AlpnServer(const test::TestPki& pki) : tls_(SSL_CTX_new(TLS_server_method())) {
    BIO* cert_pem = BIO_new_mem_buf(pki.server_cert_pem.data(), -1);
    BIO* key_pem = BIO_new_mem_buf(pki.server_key_pem.data(), -1);
    X509* cert = PEM_read_bio_X509(cert_pem, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_pem, nullptr, nullptr, nullptr);
    if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(tls_, cert) != 1 ||
        SSL_CTX_use_PrivateKey(tls_, key) != 1) {
      ADD_FAILURE() << "the server's certificate or key was refused";
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_pem);
    BIO_free(key_pem);
    SSL_CTX_set_alpn_select_cb(tls_, &AlpnServer::choose, nullptr);

    listener_ = test::listen_on_loopback(port_);
    accepting_ = std::thread([this] { accept(); });
  }
  ~AlpnServer() {
    stop_ = true;
    accepting_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
    SSL_CTX_free(tls_);
  }
  AlpnServer(const AlpnServer&) = delete;
  AlpnServer& operator=(const AlpnServer&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/r"; }
  std::vector<Arrived> arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  // Picks "h2", else "http/1.1", from the client's list, which it records.
  static int choose(SSL* ssl, const unsigned char** out, unsigned char* out_size,
                    const unsigned char* in, unsigned int in_size, void*) {
    auto* offered = static_cast<std::vector<std::string>*>(SSL_get_app_data(ssl));
    for (unsigned int i = 0; i < in_size && i + 1 + in[i] <= in_size; i += 1 + in[i]) {
      offered->emplace_back(reinterpret_cast<const char*>(in + i + 1), in[i]);
    }
    for (const std::string_view wanted : {"h2", "http/1.1"}) {
      for (unsigned int i = 0; i < in_size && i + 1 + in[i] <= in_size; i += 1 + in[i]) {
        if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) != wanted) continue;
        *out = in + i + 1;
        *out_size = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  bool running() const { return !stop_ && std::chrono::steady_clock::now() < end_; }

  void accept() {
    while (running()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads and writes wait at most 50 ms at a time, so that a stopping server is not held up.
  bool retry(SSL* ssl, int result) const {
    const int error = SSL_get_error(ssl, result);
    return (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && running();
  }
  bool read(SSL* ssl, std::string& out, std::size_t size) const {
    out.resize(size);
    for (std::size_t done = 0; done < size;) {
      const int n = SSL_read(ssl, out.data() + done, static_cast<int>(size - done));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (!retry(ssl, n)) {
        return false;
      }
    }
    return true;
  }
  bool write(SSL* ssl, std::string_view data) const {
    while (!data.empty()) {
      const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (!retry(ssl, n)) {
        return false;
      }
    }
    return true;
  }
  void record(std::string protocol, const std::vector<std::string>& offered, std::string body) {
    std::lock_guard lock(mutex_);
    arrived_.push_back({std::move(protocol), offered, std::move(body)});
  }

  void serve(int fd) {
    const timeval tick{0, 50'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
    std::vector<std::string> offered;
    SSL* ssl = SSL_new(tls_);
    SSL_set_app_data(ssl, &offered);
    SSL_set_fd(ssl, fd);
    int accepted = 0;
    while ((accepted = SSL_accept(ssl)) != 1 && retry(ssl, accepted)) {
    }
    if (accepted == 1) {
      const unsigned char* chosen = nullptr;
      unsigned int size = 0;
      SSL_get0_alpn_selected(ssl, &chosen, &size);
      if (std::string_view(reinterpret_cast<const char*>(chosen), size) == "h2") {
        serve_h2(ssl, offered);
      } else {
        serve_http1(ssl, offered);
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }

  static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                           std::string_view payload) {
    std::string out;
    for (const int shift : {16, 8, 0}) out.push_back(static_cast<char>(payload.size() >> shift));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(stream >> shift));
    return out.append(payload);
  }

  void serve_h2(SSL* ssl, const std::vector<std::string>& offered) {
    constexpr std::uint8_t kData = 0, kHeaders = 1, kSettings = 4, kPing = 6, kGoAway = 7;
    constexpr std::uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;  // libcurl pads no frame
    std::string preface;
    if (!read(ssl, preface, 24) || preface != "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") return;
    if (!write(ssl, frame(kSettings, 0, 0, ""))) return;
    std::map<std::uint32_t, std::string> bodies;  // of the requests still being sent
    std::string head;
    std::string payload;
    while (read(ssl, head, 9)) {
      const auto byte = [&head](int i) { return static_cast<std::uint32_t>(head[i] & 0xFF); };
      const std::uint32_t size = byte(0) << 16 | byte(1) << 8 | byte(2);
      const std::uint8_t type = head[3];
      const std::uint8_t flags = head[4];
      const std::uint32_t stream = (byte(5) & 0x7F) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
      if (!read(ssl, payload, size)) return;
      if (type == kGoAway) return;
      if ((type == kSettings || type == kPing) && (flags & kAck) == 0 &&
          !write(ssl, frame(type, kAck, 0, type == kPing ? payload : ""))) {
        return;
      }
      if (type == kData) bodies[stream] += payload;
      if ((type == kHeaders || type == kData) && (flags & kEndStream) != 0) {
        record("h2", offered, std::move(bodies[stream]));
        bodies.erase(stream);
        // ":status: 200" is entry 8 of the header compression's static table.
        if (!write(ssl, frame(kHeaders, kEndStream | kEndHeaders, stream, "\x88"))) return;
      }
    }
  }

  void serve_http1(SSL* ssl, const std::vector<std::string>& offered) {
    std::string data;
    std::string piece;
    while (data.find("\r\n\r\n") == std::string::npos) {
      if (!read(ssl, piece, 1)) return;
      data += piece;
    }
    const std::string head = core::ascii_lower(data);
    const auto at = head.find("\r\ncontent-length:");
    std::string body;
    if (at != std::string::npos && !read(ssl, body, std::stoul(head.substr(at + 17)))) return;
    record("http/1.1", offered, std::move(body));
    write(ssl, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    SSL_shutdown(ssl);
  }

  SSL_CTX* const tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  const std::chrono::steady_clock::time_point end_ =
      std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Arrived> arrived_;
  std::thread accepting_;
  std::vector<std::thread> connections_;  // touched by the accepting thread alone until joined
};

TEST(HttpClient, SendsThePathAsIsAndFollowsNoRedirect) {
  FakeQqOpenApi fake;
  fake.on("GET", "/v2/users/../x", {302, {{"Location", "/elsewhere"}}, "", {}});
  HttpClient http;
  const char* paths[] = {"/v2/users/../x", "/v2/users/%2E%2E/x", "/a/./b?q=%2F"};
  for (const char* path : paths) {
    auto reply = http.send({.method = HttpMethod::kGet,
                            .url = fake.base_url() + path,
                            .headers = {},
                            .body = std::nullopt,
                            .limits = test::kRoomyLimits});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
  }
  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 3u);  // the redirect was not followed
  EXPECT_EQ(sent[0].path, "/v2/users/../x");
  EXPECT_EQ(sent[1].path, "/v2/users/%2E%2E/x");
  EXPECT_EQ(sent[2].path, "/a/./b");
  EXPECT_EQ(sent[2].query, "q=%2F");
}

TEST(HttpClient, CarriesHeadersBothWaysAndRawBodies) {
  FakeQqOpenApi fake;
  fake.on("PUT", "/p", {201, {{"X-Trace", "abc"}}, std::string("r\0w", 3), {}});
  HttpClient http;
  auto put = http.send({.method = HttpMethod::kPut,
                        .url = fake.base_url() + "/p",
                        .headers = {{"X-One", "1"}},
                        .body = std::nullopt,
                        .limits = test::kRoomyLimits});
  ASSERT_TRUE(put.has_value()) << put.error().message;
  EXPECT_EQ(put->status, 201);
  EXPECT_EQ(find_header(put->headers, "x-trace"), "abc");
  EXPECT_EQ(put->body, std::string("r\0w", 3));

  auto sent = fake.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-One"), "1");
  // A body-less PUT says so, and is not dressed up as a form.
  EXPECT_EQ(sent[0].header("Content-Length"), "0");
  EXPECT_FALSE(sent[0].header("Content-Type").has_value());
  EXPECT_FALSE(sent[0].header("Expect").has_value());
}

TEST(HttpClient, StallLimitEndsOnlyAnExchangeThatStopsMoving) {
  ScriptedReply trickle{200, {}, "slow and steady", {}};
  // 3 s in all, longer than the stall limit; never more than a tenth of it without a byte, so
  // that a loaded machine's pauses stay far inside it.
  trickle.pace = std::chrono::milliseconds(200);
  ScriptedReply headers_only{200, {}, "x", {}};
  headers_only.pace = std::chrono::hours(1);

  struct Case {
    const char* name;
    ScriptedReply reply;
    bool ok;
    HttpError::Stage stage = HttpError::Stage::kSend;
  } cases[] = {
      {"a body that keeps coming", trickle, true},
      {"no answer", ScriptedReply::hang(), false, HttpError::Stage::kSend},
      {"headers, then nothing", headers_only, false, HttpError::Stage::kRead},
  };
  const HttpLimits limits{std::chrono::seconds(5), std::chrono::seconds(20),
                          std::chrono::seconds(2)};
  HttpClient http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQqOpenApi fake;
    fake.on("POST", "/up", c.reply);
    auto reply = http.send({.method = HttpMethod::kPost,
                            .url = fake.base_url() + "/up",
                            .headers = {},
                            .body = std::string(100'000, 'a'),
                            .limits = limits});
    if (c.ok) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(reply->body, c.reply.body);
      continue;
    }
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().stage, c.stage);
    EXPECT_EQ(reply.error().message, std::string(kStalledMessage) + ": 2000 ms 内未收发任何数据");
  }
}

TEST(HttpClient, ABodyPastItsLimitIsNotReadButItsStatusAndHeadersAre) {
  FakeQqOpenApi fake;
  fake.on("GET", "/fits", {200, {}, std::string(64, 'a'), {}});
  fake.on("GET", "/big", {503, {{"X-Trace", "t1"}}, std::string(65, 'a'), {}});
  HttpClient http(HttpClientOptions{.trusted_roots_pem = {}, .max_body_bytes = 64});
  auto get = [&](const char* path) {
    return http.send({.method = HttpMethod::kGet,
                      .url = fake.base_url() + path,
                      .headers = {},
                      .body = std::nullopt,
                      .limits = test::kRoomyLimits});
  };
  const auto fits = get("/fits");
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  EXPECT_EQ(fits->body.size(), 64u);
  const auto big = get("/big");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().stage, HttpError::Stage::kRead);
  EXPECT_EQ(big.error().message, std::string(kBodyTooLargeMessage) + ": 64 字节");
  EXPECT_EQ(big.error().status, 503);
  EXPECT_EQ(find_header(big.error().headers, "x-trace"), "t1");
}

// Exchanges without a stall limit run on the client's own event loop; each ends as libcurl's
// would, whether it completes piece by piece, times out or cannot connect.
TEST(HttpClient, EndsEveryExchangeWithLibcurlsOutcome) {
  ScriptedReply paced{200, {{"X-Trace", "p"}}, "piece by piece", {}};
  paced.pace = std::chrono::milliseconds(5);
  ScriptedReply late_body{200, {}, "x", {}};
  late_body.pace = std::chrono::hours(1);

  // A time limit that the exchanges which hang run into; the one that completes has room for
  // a loaded machine.
  const HttpLimits hung_limits{std::chrono::seconds(5), std::chrono::seconds(1)};
  const HttpLimits complete_limits{std::chrono::seconds(5), std::chrono::seconds(20)};
  struct Case {
    const char* name;
    std::optional<ScriptedReply> reply;  // none: nothing listens on the port
    bool ok;
    HttpError::Stage stage = HttpError::Stage::kSend;
    const char* message_part = "";
    bool out_of_descriptors = false;  // no socket can be opened
  } cases[] = {
      {"a body in many pieces", paced, true},
      {"no answer", ScriptedReply::hang(), false, HttpError::Stage::kSend, "timed out"},
      {"headers, then nothing", late_body, false, HttpError::Stage::kRead, "timed out"},
      {"nobody listening", std::nullopt, false, HttpError::Stage::kSend, "connect"},
      // Said as such: libcurl alone would call it "Couldn't connect to server".
      {"no descriptor left for the socket", std::nullopt, false, HttpError::Stage::kSend,
       "无法建立连接: 本进程的文件描述符已用尽（EMFILE）", true},
  };
  HttpClient http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FakeQqOpenApi> fake(std::in_place);
    const std::string url = fake->base_url() + "/x";
    if (c.reply) {
      fake->on("POST", "/x", *c.reply);
    } else {
      fake.reset();  // its port is closed again
    }
    std::optional<velkor::test::DescriptorsExhausted> exhausted;
    if (c.out_of_descriptors) {
      exhausted.emplace();
      ASSERT_TRUE(exhausted->active());
    }
    auto reply = http.send({.method = HttpMethod::kPost,
                            .url = url,
                            .headers = {},
                            .body = std::string("{}"),
                            .limits = c.ok ? complete_limits : hung_limits});
    exhausted.reset();
    if (c.ok) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(reply->body, c.reply->body);
      EXPECT_EQ(find_header(reply->headers, "X-Trace"), "p");
      continue;
    }
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().stage, c.stage);
    EXPECT_NE(reply.error().message.find(c.message_part), std::string::npos)
        << reply.error().message;
  }
}

// A deadline of the calling thread ends an exchange before its own limits would: one that has
// passed sends nothing, one ahead ends a peer's silence when it comes.
TEST(HttpClient, ADeadlineOfTheCallingThreadShortensTheExchangesLimits) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ahead;
    std::size_t reached;  // requests that reach the peer
  } cases[] = {
      {"passed", std::chrono::milliseconds(-1), 0},
      // Time enough for a loaded machine to reach the peer before the deadline ends the wait.
      {"ahead", std::chrono::seconds(3), 1},
  };
  const HttpLimits limits{std::chrono::seconds(30), std::chrono::seconds(60)};
  HttpClient http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeQqOpenApi fake;
    fake.on("POST", "/x", ScriptedReply::hang());
    const auto start = std::chrono::steady_clock::now();
    std::expected<HttpResponse, HttpError> reply;
    {
      const core::BlockingDeadline bounded(start + c.ahead);
      // A later deadline set inside does not move it.
      const core::BlockingDeadline later(start + std::chrono::minutes(5));
      reply = http.send({.method = HttpMethod::kPost,
                         .url = fake.base_url() + "/x",
                         .headers = {},
                         .body = std::string("{}"),
                         .limits = limits});
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().cause, HttpError::Cause::kTimeout) << reply.error().message;
    EXPECT_LT(took, std::chrono::seconds(25))
        << "the exchange ran to its own limit: "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(fake.count("POST", "/x"), c.reached);
    EXPECT_EQ(core::BlockingDeadline::current(), std::nullopt);
  }
}

// An operator's proxy settings in the environment are followed: through the proxy unless the
// host is excepted.
TEST(HttpClient, FollowsTheEnvironmentsProxySettings) {
  FakeQqOpenApi proxy;
  FakeQqOpenApi origin;
  struct Case {
    const char* name;
    std::string http_proxy;
    std::optional<std::string> no_proxy;
    std::string url;
    FakeQqOpenApi* reached;
  } cases[] = {
      // Port 1 is closed: only a request through the proxy succeeds.
      {"through the proxy", proxy.base_url(), std::nullopt, "http://127.0.0.1:1/x", &proxy},
      // The proxy is closed: only a direct request succeeds.
      {"the host excepted", "http://127.0.0.1:1", "127.0.0.1", origin.base_url() + "/x", &origin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy.clear_requests();
    origin.clear_requests();
    velkor::test::ScopedEnv http_proxy("http_proxy", c.http_proxy);
    velkor::test::ScopedEnv no_proxy("no_proxy", c.no_proxy);
    velkor::test::ScopedEnv upper_no_proxy("NO_PROXY", std::nullopt);
    velkor::test::ScopedEnv all_proxy("all_proxy", std::nullopt);
    velkor::test::ScopedEnv upper_all_proxy("ALL_PROXY", std::nullopt);
    HttpClient http;
    auto reply = http.send({.method = HttpMethod::kGet,
                            .url = c.url,
                            .headers = {},
                            .body = std::nullopt,
                            .limits = test::kRoomyLimits});
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    auto sent = c.reached->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].path.ends_with("/x")) << sent[0].path;
  }
}

// One client reuses its handles: each request goes out as given, with nothing of the method,
// body, headers, sink or stall limit of the requests before it.
TEST(HttpClient, EachRequestOnAReusedHandleCarriesOnlyItsOwnSettings) {
  FakeQqOpenApi fake;
  fake.set_default({200, {}, "ok", {}});
  const HttpLimits stall_limits{std::chrono::seconds(5), std::chrono::seconds(20),
                                std::chrono::seconds(2)};
  struct Case {
    const char* name;
    HttpMethod method;
    std::optional<std::string> body;
    std::vector<HttpHeader> headers;
    HttpLimits limits = test::kRoomyLimits;
    bool sink = false;
  } cases[] = {
      {"post with a body and a type",
       HttpMethod::kPost,
       "{\"a\":1}",
       {{"Content-Type", "application/json"}, {"X-One", "1"}}},
      {"get after a post", HttpMethod::kGet, std::nullopt, {}},
      {"put with a body", HttpMethod::kPut, "put-body", {{"X-Two", "2"}}, stall_limits},
      {"delete after a put", HttpMethod::kDelete, std::nullopt, {}},
      {"patch without a body", HttpMethod::kPatch, std::nullopt, {}, stall_limits, true},
      {"post without a body", HttpMethod::kPost, std::nullopt, {}},
      {"get after everything", HttpMethod::kGet, std::nullopt, {{"X-Three", "3"}}},
      // Each after a request that ended well without a stall limit, on the same handle.
      {"post after a get", HttpMethod::kPost, "{\"b\":2}", {{"Content-Type", "application/json"}}},
      {"delete after a post", HttpMethod::kDelete, std::nullopt, {}},
      {"put after a delete", HttpMethod::kPut, "p", {{"X-One", "1"}}},
      {"patch without a body after a put", HttpMethod::kPatch, std::nullopt, {}},
      {"get after a patch", HttpMethod::kGet, std::nullopt, {}},
  };
  HttpClient http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    std::string sunk;
    HttpRequest request{.method = c.method,
                        .url = fake.base_url() + "/r",
                        .headers = c.headers,
                        .body = c.body,
                        .limits = c.limits};
    if (c.sink) {
      request.body_sink = [&sunk](std::string_view piece) {
        sunk.append(piece);
        return true;
      };
    }
    auto reply = http.send(request);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->body, c.sink ? "" : "ok");
    EXPECT_EQ(sunk, c.sink ? "ok" : "");
    auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, method_name(c.method));
    EXPECT_EQ(sent[0].body, c.body.value_or(""));
    const bool sends_length = c.method != HttpMethod::kGet && c.method != HttpMethod::kDelete;
    EXPECT_EQ(sent[0].header("Content-Length"),
              sends_length ? std::optional<std::string>(std::to_string(c.body.value_or("").size()))
                           : std::nullopt);
    EXPECT_EQ(sent[0].header("Content-Type"), find_header(c.headers, "Content-Type"));
    for (const char* name : {"X-One", "X-Two", "X-Three"}) {
      EXPECT_EQ(sent[0].header(name), find_header(c.headers, name)) << name;
    }
  }
}

// A kept connection that turns out closed when a request is sent on it is replaced by a new one,
// every time: libcurl's count of such retries, which ends a transfer after five, never runs on
// from one request to the next.
TEST(HttpClient, ReplacesAKeptConnectionThatClosesEveryTime) {
  DropsEveryKeptConnection server;
  HttpClient http;
  constexpr int kRequests = 9;
  for (int i = 0; i < kRequests; ++i) {
    auto reply = http.send({.method = HttpMethod::kGet,
                            .url = server.url(),
                            .headers = {},
                            .body = std::nullopt,
                            .limits = test::kRoomyLimits});
    ASSERT_TRUE(reply.has_value()) << "request " << i << ": " << reply.error().message;
    EXPECT_EQ(reply->body, "ok") << "request " << i;
  }
  EXPECT_EQ(server.dropped(), kRequests - 1);
}

// A request sent on a kept connection that closes before any byte of the reply: libcurl sends it
// again on a new connection, unless it may go out only once; it then reaches the server once and
// the exchange fails.
TEST(HttpClient, AnAtMostOnceRequestIsNotSentAgainWhenItsKeptConnectionCloses) {
  struct Case {
    const char* name;
    HttpMethod method;
    bool at_most_once;
    std::size_t arrivals;
    HttpLimits limits = test::kRoomyLimits;
  } cases[] = {
      {"a POST that goes out at most once", HttpMethod::kPost, true, 1},
      {"a PATCH that goes out at most once", HttpMethod::kPatch, true, 1},
      // A stall limit runs the exchanges by curl_easy_perform instead of the handle's own loop.
      {"a POST with a stall limit that goes out at most once", HttpMethod::kPost, true, 1,
       test::kShortUploadLimits},
      {"a POST that may be sent again", HttpMethod::kPost, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DropsEveryKeptConnection server;
    HttpClient http;
    auto first = http.send({.method = HttpMethod::kGet,
                            .url = server.url(),
                            .headers = {},
                            .body = std::nullopt,
                            .limits = c.limits});
    ASSERT_TRUE(first.has_value()) << first.error().message;
    auto reply = http.send({.method = c.method,
                            .url = server.url(),
                            .headers = {},
                            .body = std::string("the send"),
                            .limits = c.limits,
                            .at_most_once = c.at_most_once});
    EXPECT_EQ(server.arrivals_of("the send"), c.arrivals);
    if (c.at_most_once) {
      ASSERT_FALSE(reply.has_value()) << "answered " << reply->status;
      EXPECT_EQ(reply.error().stage, HttpError::Stage::kSend);
      EXPECT_EQ(reply.error().message, kNotSentAgainMessage);
    } else {
      ASSERT_TRUE(reply.has_value()) << reply.error().message;
      EXPECT_EQ(reply->body, "ok");
    }
    // The next exchange takes a connection of its own and goes on as usual.
    auto next = http.send({.method = c.method,
                           .url = server.url(),
                           .headers = {},
                           .body = std::string("the next"),
                           .limits = c.limits,
                           .at_most_once = c.at_most_once});
    if (c.at_most_once) {
      EXPECT_TRUE(next.has_value()) << next.error().message;
      EXPECT_EQ(server.arrivals_of("the next"), 1u);
    }
  }
}

// A request that may go out at most once travels over HTTP/1.1, even beside a kept HTTP/2
// connection: on HTTP/2 libcurl sends a request again by itself after the server refuses its
// stream, a second send that such a request refuses. Other requests keep HTTP/2, and the choice
// is each request's own on a reused handle.
TEST(HttpClient, AnAtMostOnceRequestGoesOutOverHttp11) {
  const auto pki = test::make_test_pki();
  AlpnServer server(pki);
  HttpClient http(HttpClientOptions{.trusted_roots_pem = pki.ca_cert_pem});
  struct Step {
    const char* body;
    bool at_most_once;
    const char* protocol;
  } steps[] = {
      {"at most once, first", true, "http/1.1"},
      {"ordinary, after it", false, "h2"},
      {"at most once, beside the kept HTTP/2 connection", true, "http/1.1"},
      {"ordinary, again", false, "h2"},
  };
  for (const auto& step : steps) {
    auto reply = http.send({.method = HttpMethod::kPost,
                            .url = server.url(),
                            .headers = {},
                            .body = std::string(step.body),
                            .limits = test::kRoomyLimits,
                            .at_most_once = step.at_most_once});
    ASSERT_TRUE(reply.has_value()) << step.body << ": " << reply.error().message;
    EXPECT_EQ(reply->status, 200) << step.body;
  }
  const auto arrived = server.arrived();
  ASSERT_EQ(arrived.size(), std::size(steps));
  for (std::size_t i = 0; i < arrived.size(); ++i) {
    SCOPED_TRACE(steps[i].body);
    EXPECT_EQ(arrived[i].body, steps[i].body);
    EXPECT_EQ(arrived[i].protocol, steps[i].protocol);
    if (steps[i].at_most_once) {
      EXPECT_EQ(arrived[i].offered, std::vector<std::string>{"http/1.1"});
    }
  }
}

TEST(HttpClient, RefusesOtherSchemes) {
  HttpClient http;
  auto r = http.send({.method = HttpMethod::kGet,
                      .url = "file:///etc/passwd",
                      .headers = {},
                      .body = std::nullopt,
                      .limits = test::kRoomyLimits});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpError::Stage::kSend);
}

}  // namespace
}  // namespace velkor::qqapi
