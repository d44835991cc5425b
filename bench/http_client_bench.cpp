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
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <string>

#include "qqapi/http.h"
#include "testing/fake_qq_openapi.h"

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

void BM_HttpClientPost(benchmark::State& state) {
  Platform platform;
  velkor::qqapi::HttpClient client;
  velkor::qqapi::HttpRequest request{.method = velkor::qqapi::HttpMethod::kPost,
                                     .url = platform.fake.base_url() + kPath,
                                     .headers = reply_headers(),
                                     .body = std::string(kBody)};
  run(state, [&] {
    auto sent = client.send(request);
    if (!sent || sent->status != 200) {
      state.SkipWithError(sent ? "status is not 200" : sent.error().message.c_str());
      return false;
    }
    return true;
  });
}
BENCHMARK(BM_HttpClientPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BeastPost(benchmark::State& state) {
  Platform platform;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), platform.fake.port()});
  socket.set_option(asio::ip::tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  run(state, [&] {
    http::request<http::string_body> request{http::verb::post, kPath, 11};
    request.set(http::field::host, "127.0.0.1");
    for (const auto& h : reply_headers()) request.set(h.name, h.value);
    request.body() = kBody;
    request.prepare_payload();
    http::response<http::string_body> response;
    boost::system::error_code ec;
    http::write(socket, request, ec);
    if (!ec) http::read(socket, buffer, response, ec);
    if (ec || response.result_int() != 200) {
      state.SkipWithError(ec ? ec.message().c_str() : "status is not 200");
      return false;
    }
    return true;
  });
}
BENCHMARK(BM_BeastPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
