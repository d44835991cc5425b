// The reply POST's transport alone, two ways, to weigh replacing libcurl on the reply path:
//
// BM_HttpClientPost: the echo app's passive group reply (the same headers and JSON body) through
// `qqapi::HttpClient` (libcurl, the pooled handle and its kept connection), one after another.
// BM_BeastPost: the same bytes through the least client Beast allows: one kept `tcp::socket`,
// `http::write` and `http::read` into a reused buffer; no TLS, no proxy, no pool, no time limits,
// no header callbacks. It is the floor any Beast-based client would start from.
//
// Both post to the loopback fake OpenAPI on a warm connection and report wall time and the calling
// thread's own CPU time per call (cpu_us); the difference of the two cpu_us figures is the most a
// change of HTTP library could save per reply.
//
// BM_HttpClientPostTls and BM_BeastPostTls: the same over TLS, as the platform is reached, to a
// loopback server of this file (a throw-away certificate authority made at run time; the clients
// trust only it and check the host); the server answers each request with the same JSON at once.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qqapi/http.h"
#include "testing/fake_qq_openapi.h"
#include "testing/tls_test_support.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using velkor::qqapi::HttpHeader;

constexpr const char* kPath = "/v2/groups/G1/messages";
constexpr const char* kBody = R"({"content":"echo: hi","msg_type":0,"msg_id":"M1","msg_seq":2})";

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The headers an OpenAPI call carries besides the transport's own.
const std::vector<HttpHeader>& reply_headers() {
  static const std::vector<HttpHeader> headers{{"Authorization", "QQBot tok1"},
                                               {"Content-Type", "application/json"}};
  return headers;
}

struct Platform {
  velkor::test::FakeQqOpenApi fake{std::chrono::seconds(600)};
  Platform() {
    fake.on("POST", kPath, velkor::test::ScriptedReply::json(200, {{"id", "R"}, {"timestamp", 1}}));
  }
};

// Runs `post` once to warm up, then once per iteration; sets cpu_us.
template <class Post>
void run(benchmark::State& state, Post post) {
  if (!post()) return;
  const auto cpu_before = thread_cpu_time();
  for (auto _ : state) {
    if (!post()) return;
  }
  const auto cpu = thread_cpu_time() - cpu_before;
  state.counters["cpu_us"] = std::chrono::duration<double, std::micro>(cpu).count() /
                             static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.SetItemsProcessed(state.iterations());
}

// Posts `request` through `client` once per iteration.
void run_http_client(benchmark::State& state, const velkor::qqapi::HttpClient& client,
                     const velkor::qqapi::HttpRequest& request) {
  run(state, [&] {
    auto sent = client.send(request);
    if (!sent || sent->status != 200) {
      state.SkipWithError(sent ? "status is not 200" : sent.error().message.c_str());
      return false;
    }
    return true;
  });
}

// Writes the reply request to `stream` and reads the answer once per iteration.
template <class Stream>
void run_beast(benchmark::State& state, Stream& stream) {
  boost::beast::flat_buffer buffer;
  run(state, [&] {
    http::request<http::string_body> request{http::verb::post, kPath, 11};
    request.set(http::field::host, "127.0.0.1");
    for (const auto& h : reply_headers()) request.set(h.name, h.value);
    request.body() = kBody;
    request.prepare_payload();
    http::response<http::string_body> response;
    boost::system::error_code ec;
    http::write(stream, request, ec);
    if (!ec) http::read(stream, buffer, response, ec);
    if (ec || response.result_int() != 200) {
      state.SkipWithError(ec ? ec.message().c_str() : "status is not 200");
      return false;
    }
    return true;
  });
}

void BM_HttpClientPost(benchmark::State& state) {
  Platform platform;
  velkor::qqapi::HttpClient client;
  velkor::qqapi::HttpRequest request{.method = velkor::qqapi::HttpMethod::kPost,
                                     .url = platform.fake.base_url() + kPath,
                                     .headers = reply_headers(),
                                     .body = std::string(kBody)};
  run_http_client(state, client, request);
}
BENCHMARK(BM_HttpClientPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BeastPost(benchmark::State& state) {
  Platform platform;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), platform.fake.port()});
  socket.set_option(asio::ip::tcp::no_delay(true));
  run_beast(state, socket);
}
BENCHMARK(BM_BeastPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Answers every request on its connections with the reply JSON, over TLS, until the clients close
// them; a connection quiet for 30 s is closed, and the server with the benchmark's end.
class TlsReplyServer {
 public:
  explicit TlsReplyServer(const velkor::test::TestPki& pki)
      : tls_(asio::ssl::context::tls_server),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(asio::buffer(pki.server_cert_pem));
    tls_.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
    accepting_ = std::thread([this] { accept(); });
  }
  ~TlsReplyServer() {
    // Closing a listening socket does not end an accept() blocked on it; shutting it down does.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    acceptor_.close(ec);
    accepting_.join();
    for (auto& t : connections_) t.join();
  }
  TlsReplyServer(const TlsReplyServer&) = delete;
  TlsReplyServer& operator=(const TlsReplyServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(asio::ip::tcp::socket socket) {
    const timeval quiet{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    socket.set_option(asio::ip::tcp::no_delay(true));
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    boost::beast::flat_buffer buffer;
    while (!ec) {
      http::request<http::string_body> request;
      http::read(stream, buffer, request, ec);
      if (ec) break;
      http::response<http::string_body> response{http::status::ok, 11};
      response.set(http::field::content_type, "application/json");
      response.body() = R"({"id":"R","timestamp":1})";
      response.keep_alive(true);
      response.prepare_payload();
      http::write(stream, response, ec);
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread accepting_;
  std::vector<std::thread> connections_;
};

void BM_HttpClientPostTls(benchmark::State& state) {
  const auto pki = velkor::test::make_test_pki();
  TlsReplyServer server(pki);
  velkor::qqapi::HttpClient client(
      velkor::qqapi::HttpClientOptions{.trusted_roots_pem = pki.ca_cert_pem});
  velkor::qqapi::HttpRequest request{
      .method = velkor::qqapi::HttpMethod::kPost,
      .url = "https://127.0.0.1:" + std::to_string(server.port()) + kPath,
      .headers = reply_headers(),
      .body = std::string(kBody)};
  run_http_client(state, client, request);
}
BENCHMARK(BM_HttpClientPostTls)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BeastPostTls(benchmark::State& state) {
  const auto pki = velkor::test::make_test_pki();
  TlsReplyServer server(pki);
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.add_certificate_authority(asio::buffer(pki.ca_cert_pem));
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
  stream.next_layer().set_option(asio::ip::tcp::no_delay(true));
  stream.handshake(asio::ssl::stream_base::client);
  run_beast(state, stream);
  boost::system::error_code ec;
  stream.next_layer().close(ec);
}
BENCHMARK(BM_BeastPostTls)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
