// A small blocking HTTP client over libcurl, shared by every REST call of the framework.
//
// Thread-safe: any number of threads may call send() at once. Easy handles (and with them
// their open connections) are kept in a pool and reused; a connection idle for 30 s is not. Every
// request carries explicit connect and total time limits (and optionally a stall limit), shortened
// to what is left of the calling thread's core::BlockingDeadline when one is in force, is never
// redirected, and its path is sent exactly as given (no dot-segment removal). Only http and https
// addresses are accepted. TLS peers are always verified (certificate chain and host name), against
// the system's roots (with any extra roots the client was given) or, when the client is built with
// its own roots, against those alone. The
// proxy variables of the environment (http_proxy, https_proxy, all_proxy, no_proxy and their
// upper-case forms) are followed as libcurl follows them, looked up once, when the client is made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::qqapi {

enum class HttpMethod : std::uint8_t { kGet, kPost, kPut, kPatch, kDelete };

// "GET", "POST", "PUT", "PATCH" or "DELETE".
std::string_view method_name(HttpMethod method);

struct HttpLimits {
  std::chrono::milliseconds connect;  // time to establish the connection (and TLS)
  std::chrono::milliseconds total;    // the whole exchange, connection included; zero: none
  // Longest time in which not one byte of either body is sent or received, counted from the
  // start of the exchange; zero: no such limit.
  std::chrono::milliseconds stall{0};
};

// Limits of OpenAPI calls and of access-token requests. A token request is bounded more
// tightly because every call of a bot waits on it.
inline constexpr HttpLimits kRestLimits{std::chrono::seconds(10), std::chrono::seconds(30)};
inline constexpr HttpLimits kTokenLimits{std::chrono::seconds(5), std::chrono::seconds(10)};
// Limits of media uploads: a large file may take as long as an app waits for its request
// (60 s), so only a transfer that stops moving fails early.
inline constexpr HttpLimits kUploadLimits{std::chrono::seconds(10), std::chrono::seconds(60),
                                          std::chrono::seconds(30)};

struct HttpHeader {
  std::string name;
  std::string value;

  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order, after the transport's own
  std::optional<std::string> body;  // raw bytes; POST, PUT and PATCH without one send 0 bytes
  HttpLimits limits = kRestLimits;
  // When set, the body of a reply with a status of 200 to 299 is handed to the sink piece by
  // piece, on the calling thread, instead of being kept (the response's body stays empty and
  // max_body_bytes does not apply to it). The sink returns false to end the exchange at the
  // read stage. Bodies of other replies are read as usual.
  std::function<bool(std::string_view)> body_sink = {};
  // When set, the exchange fails (at the stage it reached, message kAbandonedMessage) within
  // about a second of the flag turning true, whatever its limits: for an owner that is going
  // away and must not wait for exchanges it no longer needs. Must outlive the exchange.
  const std::atomic<bool>* abandon = nullptr;
  // When set, the request goes out at most once. Otherwise, where the kept connection it went out
  // on closes before any byte of the reply, it is sent again on a new connection (the peer may
  // have taken it already); with this set the exchange then fails at the send stage instead
  // (message kNotSentAgainMessage). Such a request goes over HTTP/1.1, never HTTP/2. For
  // requests whose repetition the peer does not drop.
  bool at_most_once = false;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final response, names as received
  std::string body;                 // raw bytes
};

struct HttpError {
  enum class Stage : std::uint8_t {
    kSend,  // the request could not be sent, or no response status arrived
    kRead,  // the response status arrived but its body could not be read in full
  };
  // What went wrong, for callers that explain the common failures in words of their own.
  enum class Cause : std::uint8_t {
    kOther,
    kResolve,          // the host name did not resolve
    kConnect,          // no connection (refused, unreachable)
    kTimeout,          // a time limit passed
    kTlsHandshake,     // the TLS handshake failed (for example: no TLS server on that port)
    kTlsUntrusted,     // the peer's chain ends at no trusted root
    kTlsExpired,       // a certificate of the chain is expired or not yet valid
    kTlsHostMismatch,  // the certificate is not for the host of the address
    kTlsCertificate,   // the certificate was refused for another reason
  };
  Stage stage = Stage::kSend;
  std::string message;  // the transport's description, or kStalledMessage with the limit
  // kRead only: the status and headers that did arrive (the body is left empty).
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  Cause cause = Cause::kOther;
};

// The start of the message of an exchange ended by its stall limit.
inline constexpr std::string_view kStalledMessage = "传输停滞";
// The message of an exchange ended by its abandon flag.
inline constexpr std::string_view kAbandonedMessage = "请求已放弃（程序正在退出）";
// The message of an at-most-once exchange whose connection closed before any byte of the reply.
inline constexpr std::string_view kNotSentAgainMessage = "连接在应答前关闭，请求可能已送达，未重发";
// The start of the message of a reply whose body passed HttpClientOptions::max_body_bytes.
inline constexpr std::string_view kBodyTooLargeMessage = "响应体超过上限";

struct HttpClientOptions {
  // PEM text of the only root certificates that TLS peers may chain to; the system's roots
  // (its CA file and CA folder) are then not consulted at all. Empty: the system's roots.
  std::string trusted_roots_pem{};
  // PEM text of root certificates trusted besides the system's; not used together with
  // trusted_roots_pem. Text that holds no certificate, or a broken one, makes every request
  // fail at the send stage.
  std::string extra_roots_pem{};
  // A reply body longer than this many bytes ends the exchange at the read stage; 0: no limit.
  std::size_t max_body_bytes = 0;
};

// Why a PEM text cannot serve as roots of a client.
enum class PemRootsProblem : std::uint8_t {
  kNoCertificate,  // no certificate block at all
  kBroken,         // a certificate block that cannot be read
};

// Checks `pem` as a client reads its roots: the number of certificates it holds (text around
// them and blocks of other kinds, such as keys, are skipped), or why it cannot be used.
std::expected<std::size_t, PemRootsProblem> check_pem_roots(std::string_view pem);

class HttpClient {
 public:
  // The system's roots, no body limit.
  HttpClient();
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A client with its own or extra roots fails every request at the send stage, before
  // connecting, when the transport refuses those roots: it never falls back to the system's
  // alone.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

 private:
  struct Pool;
  struct ExtraRoots;
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<const ExtraRoots> extra_roots_;  // parsed once from extra_roots_pem
};

// The first value of header `name` (ASCII case-insensitive), if present.
std::optional<std::string> find_header(const std::vector<HttpHeader>& headers,
                                       std::string_view name);

}  // namespace velkor::qqapi
