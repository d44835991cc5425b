#include "gateway/ws_client.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/async/async_test_support.h"
#include "gateway/payload.h"
#include "testing/descriptors.h"
#include "testing/tls_test_support.h"

namespace velkor::gateway {
namespace {

// Lookups of this name hang, as with a name server that never answers, until released.
constexpr std::string_view kHungName = "hung-lookup.test";

struct HungLookups {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool released = false;

  static HungLookups& get() {
    static HungLookups lookups;
    return lookups;
  }
};

// Holds lookups of kHungName while it lives. Must go before the io_context whose resolver
// thread runs them, since that thread is joined when the io_context goes.
class HungLookupScope {
 public:
  HungLookupScope() {
    std::lock_guard lock(HungLookups::get().mu);
    HungLookups::get().started = 0;
    HungLookups::get().released = false;
  }
  ~HungLookupScope() {
    {
      std::lock_guard lock(HungLookups::get().mu);
      HungLookups::get().released = true;
    }
    HungLookups::get().cv.notify_all();
  }
  int started() const {
    std::lock_guard lock(HungLookups::get().mu);
    return HungLookups::get().started;
  }
};

}  // namespace
}  // namespace velkor::gateway

// The system's name lookup, as this test program sees it: kHungName hangs (bounded, in case a
// test forgets to release it); every other name goes to the C library.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) noexcept {
  using velkor::gateway::HungLookups;
  if (node != nullptr && std::string_view(node) == velkor::gateway::kHungName) {
    auto& hung = HungLookups::get();
    std::unique_lock lock(hung.mu);
    ++hung.started;
    hung.cv.wait_for(lock, std::chrono::seconds(30), [&] { return hung.released; });
    return EAI_AGAIN;
  }
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static const auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, res);
}

namespace velkor::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// What the test server saw of its one client.
struct ServerLog {
  std::string target;
  int pongs = 0;
  std::vector<std::string> texts;
};

// Accepts one WebSocket client on 127.0.0.1 and runs `script` on it.
template <class Ws>
awaitable<void> accept_ws(Ws& ws, ServerLog& log) {
  beast::flat_buffer buffer;
  beast::http::request<beast::http::empty_body> req;
  co_await beast::http::async_read(ws.next_layer(), buffer, req, use_awaitable);
  log.target = std::string(req.target());
  ws.control_callback([&log](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++log.pongs;
  });
  co_await ws.async_accept(req, use_awaitable);
}

class PlainServer {
 public:
  using Script = std::function<awaitable<void>(PlainWs&, ServerLog&)>;
  PlainServer(asio::io_context& io, Script script)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(
        io,
        [this, script]() -> awaitable<void> {
          PlainWs ws(co_await acceptor_.async_accept(use_awaitable));
          co_await accept_ws(ws, log);
          co_await script(ws, log);
        },
        asio::detached);
  }
  std::string url(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }
  ServerLog log;

 private:
  tcp::acceptor acceptor_;
};

awaitable<void> send_text(PlainWs& ws, std::string_view text) {
  ws.text(true);
  co_await ws.async_write(asio::buffer(text), use_awaitable);
}

TEST(WsClient, ExchangesFramesAndAnswersPings) {
  asio::io_context io;
  PlainServer server(io, [](PlainWs& ws, ServerLog& log) -> awaitable<void> {
    co_await send_text(ws, "hello");
    co_await ws.async_ping({}, use_awaitable);
    ws.binary(true);
    co_await ws.async_write(asio::buffer(std::string("\x01\x02", 2)), use_awaitable);
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, use_awaitable);  // the pong comes before this message
    log.texts.push_back(beast::buffers_to_string(buffer.data()));
    co_await send_text(ws, "echo:" + log.texts.back());
    co_await ws.async_close(websocket::close_reason(websocket::close_code(4009), "bye"),
                            use_awaitable);
  });

  auto frames = test::run_to_end(io, [&]() -> awaitable<std::vector<WsFrame>> {
    auto url = server.url("/websocket?v=1");
    WsOptions options;
    auto conn = co_await ws_connect(url, options);
    if (!conn) throw std::runtime_error(conn.error());
    std::vector<WsFrame> out;
    out.push_back(co_await (*conn)->read());
    out.push_back(co_await (*conn)->read());
    auto sent = co_await (*conn)->send_text("hi");
    if (!sent) throw std::runtime_error(sent.error());
    out.push_back(co_await (*conn)->read());
    out.push_back(co_await (*conn)->read());
    co_return out;
  }());

  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].kind, WsFrame::Kind::kText);
  EXPECT_EQ(frames[0].data, "hello");
  EXPECT_EQ(frames[1].kind, WsFrame::Kind::kBinary);
  EXPECT_EQ(frames[1].data, std::string("\x01\x02", 2));
  EXPECT_EQ(frames[2].kind, WsFrame::Kind::kText);
  EXPECT_EQ(frames[2].data, "echo:hi");
  EXPECT_EQ(frames[3].kind, WsFrame::Kind::kClose);
  EXPECT_EQ(frames[3].close_code, 4009);
  EXPECT_EQ(frames[3].data, "bye");
  EXPECT_EQ(server.log.target, "/websocket?v=1");
  EXPECT_EQ(server.log.texts, std::vector<std::string>{"hi"});
  EXPECT_EQ(server.log.pongs, 1);
}

TEST(WsClient, ReportsHowTheStreamEnded) {
  struct Case {
    const char* name;
    std::function<awaitable<void>(PlainWs&)> end;
    WsFrame::Kind kind;
    std::uint16_t code;
    std::string reason;
  } cases[] = {
      {"close with code and reason",
       [](PlainWs& ws) -> awaitable<void> {
         co_await ws.async_close(websocket::close_reason(websocket::close_code(4914), "gone"),
                                 use_awaitable);
       },
       WsFrame::Kind::kClose, 4914, "gone"},
      {"close without code",
       [](PlainWs& ws) -> awaitable<void> {
         co_await ws.async_close(websocket::close_reason(), use_awaitable);
       },
       WsFrame::Kind::kClose, 0, ""},
      {"close, then dropped without waiting for the answer",
       [](PlainWs& ws) -> awaitable<void> {
         // FIN and the close opcode, 6 bytes: the code 4914 and "gone".
         const std::string frame = std::string("\x88\x06\x13\x32", 4) + "gone";
         co_await asio::async_write(beast::get_lowest_layer(ws), asio::buffer(frame),
                                    use_awaitable);
         beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both);
         beast::get_lowest_layer(ws).close();
       },
       WsFrame::Kind::kClose, 4914, "gone"},
      {"connection dropped",
       [](PlainWs& ws) -> awaitable<void> {
         beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both);
         beast::get_lowest_layer(ws).close();
         co_return;
       },
       WsFrame::Kind::kEnded, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    PlainServer server(io, [&](PlainWs& ws, ServerLog&) -> awaitable<void> { return c.end(ws); });
    auto frame = test::run_to_end(io, [&]() -> awaitable<WsFrame> {
      auto url = server.url("");
      WsOptions options;
      auto conn = co_await ws_connect(url, options);
      if (!conn) throw std::runtime_error(conn.error());
      co_return co_await (*conn)->read();
    }());
    EXPECT_EQ(frame.kind, c.kind);
    EXPECT_EQ(frame.close_code, c.code);
    EXPECT_EQ(frame.data, c.reason);
    EXPECT_EQ(server.log.target, "/") << "an address without a path asks for /";
  }
}

// Writes the header of a server's frame (unmasked) of `size` payload bytes: `first_byte` holds
// FIN and the opcode.
std::string frame_header(char first_byte, std::uint64_t size) {
  std::string out(1, first_byte);
  if (size < 126) {
    out += static_cast<char>(size);
  } else if (size <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  }
  return out;
}

constexpr char kTextFin = '\x81';
constexpr char kTextMore = '\x01';     // the first frame of a message that goes on
constexpr char kContinueFin = '\x80';  // the last frame of a message

awaitable<void> write_raw(PlainWs& ws, std::string bytes) {
  co_await asio::async_write(beast::get_lowest_layer(ws), asio::buffer(bytes), use_awaitable);
}

void drop(PlainWs& ws) {
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both);
  beast::get_lowest_layer(ws).close();
}

// Waits for the client's close, or for it to leave.
awaitable<void> wait_for_client(PlainWs& ws) {
  beast::flat_buffer buffer;
  (void)co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
}

// A message as large as the read limit is read whole. A larger one is read to its end without
// being kept and reported with its length, in one frame or in many, pings among them answered;
// the next message is read as usual.
TEST(WsClient, AMessageOverTheReadLimitIsReadPastAndTheNextIsRead) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::function<awaitable<void>(PlainWs&)> send;
    WsFrame::Kind kind;
    std::uint64_t size;  // of the text read, or of the message skipped
    int pongs;
  } cases[] = {
      {"as large as the limit",
       [](PlainWs& ws) -> awaitable<void> {
         co_await send_text(ws, std::string(kMaxFrameBytes, 'a'));
       },
       WsFrame::Kind::kText, kMaxFrameBytes, 0},
      {"one byte over the limit",
       [](PlainWs& ws) -> awaitable<void> {
         co_await send_text(ws, std::string(kMaxFrameBytes + 1, 'b'));
       },
       WsFrame::Kind::kSkipped, kMaxFrameBytes + 1, 0},
      {"binary, 2 MiB",
       [](PlainWs& ws) -> awaitable<void> {
         ws.binary(true);
         co_await ws.async_write(asio::buffer(std::string(2 * kMiB, '\0')), use_awaitable);
       },
       WsFrame::Kind::kSkipped, 2 * kMiB, 0},
      {"3 MiB in frames of 512 KiB, a ping after the third",
       [](PlainWs& ws) -> awaitable<void> {
         ws.text(true);
         const std::string part(kMiB / 2, 'c');
         for (int i = 0; i < 6; ++i) {
           co_await ws.async_write_some(i == 5, asio::buffer(part), use_awaitable);
           if (i == 2) co_await ws.async_ping({}, use_awaitable);
         }
       },
       WsFrame::Kind::kSkipped, 3 * kMiB, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    PlainServer server(io, [&](PlainWs& ws, ServerLog&) -> awaitable<void> {
      co_await c.send(ws);
      co_await send_text(ws, "next");
      co_await wait_for_client(ws);
    });
    struct Seen {
      std::vector<WsFrame> frames;
      bool oversized_after = true;
    };
    auto seen = test::run_to_end(io, [&]() -> awaitable<Seen> {
      auto url = server.url("");
      WsOptions options;
      auto conn = co_await ws_connect(url, options);
      if (!conn) throw std::runtime_error(conn.error());
      Seen out;
      out.frames.push_back(co_await (*conn)->read());
      out.frames.push_back(co_await (*conn)->read());
      out.oversized_after = (*conn)->in_oversized_message();
      co_return out;
    }());
    ASSERT_EQ(seen.frames.size(), 2u);
    const WsFrame& first = seen.frames[0];
    EXPECT_EQ(first.kind, c.kind) << "kind " << static_cast<int>(first.kind) << ", "
                                  << first.data.size()
                                  << " bytes of data: " << first.data.substr(0, 80);
    if (c.kind == WsFrame::Kind::kText) {
      EXPECT_EQ(first.data.size(), c.size);
    } else {
      EXPECT_EQ(first.size, c.size);
      EXPECT_TRUE(first.data.empty()) << first.data.size() << " bytes kept";
    }
    EXPECT_EQ(seen.frames[1].kind, WsFrame::Kind::kText) << seen.frames[1].data;
    EXPECT_EQ(seen.frames[1].data, "next");
    EXPECT_FALSE(seen.oversized_after) << "the message's end was read";
    EXPECT_EQ(server.log.pongs, c.pongs);
  }
}

// A message that cannot be read past: one whose frames say it is over the skip cap fails the
// read at once, before its payload; one that ends half-way ends the connection. Either way the
// connection ended inside it, which a message under the read limit cut half-way does not.
TEST(WsClient, AMessageThatCannotBeReadPastEndsTheConnectionInsideIt) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::function<awaitable<void>(PlainWs&)> send;
    WsFrame::Kind kind;
    std::string data;
    bool inside;
  } cases[] = {
      {"a frame over the skip cap",
       [](PlainWs& ws) -> awaitable<void> {
         co_await write_raw(ws, frame_header(kTextFin, kMaxSkippedFrameBytes + 1) + "xyz");
         co_await wait_for_client(ws);
       },
       WsFrame::Kind::kFailed, "网关消息超过跳过上限（67108864 字节）", true},
      {"frames adding up to over the skip cap",
       [](PlainWs& ws) -> awaitable<void> {
         co_await write_raw(ws, frame_header(kTextMore, 2 * kMiB) + std::string(2 * kMiB, 'x'));
         co_await write_raw(ws, frame_header(kContinueFin, kMaxSkippedFrameBytes - 2 * kMiB + 1));
         co_await wait_for_client(ws);
       },
       WsFrame::Kind::kFailed, "网关消息超过跳过上限（67108864 字节）", true},
      {"a message over the read limit dropped half-way",
       [](PlainWs& ws) -> awaitable<void> {
         co_await write_raw(ws, frame_header(kTextFin, 2 * kMiB) + std::string(kMiB * 3 / 2, 'x'));
         drop(ws);
       },
       WsFrame::Kind::kEnded, "", true},
      {"a message under the read limit dropped half-way",
       [](PlainWs& ws) -> awaitable<void> {
         co_await write_raw(ws, frame_header(kTextFin, 1000) + std::string(500, 'x'));
         drop(ws);
       },
       WsFrame::Kind::kEnded, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    PlainServer server(io, [&](PlainWs& ws, ServerLog&) { return c.send(ws); });
    auto [frame, inside] = test::run_to_end(io, [&]() -> awaitable<std::pair<WsFrame, bool>> {
      auto url = server.url("");
      WsOptions options;
      auto conn = co_await ws_connect(url, options);
      if (!conn) throw std::runtime_error(conn.error());
      auto read = co_await (*conn)->read();
      co_return std::pair{std::move(read), (*conn)->in_oversized_message()};
    }());
    EXPECT_EQ(frame.kind, c.kind) << "kind " << static_cast<int>(frame.kind) << ": " << frame.data;
    EXPECT_EQ(frame.data, c.data);
    EXPECT_EQ(inside, c.inside);
  }
}

TEST(WsClient, ConnectFailuresAreErrors) {
  asio::io_context io;
  std::uint16_t closed_port = 0;
  {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  const std::string closed = "ws://127.0.0.1:" + std::to_string(closed_port) + "/";
  struct Case {
    std::string url;
    std::string error_prefix;
    bool out_of_descriptors = false;  // no socket can be opened
  } cases[] = {
      {"http://127.0.0.1:1/", "unsupported scheme"},
      {"not a url", "bad address"},
      {closed, "connect:"},
      // Said as such, not as a refused or failed connection.
      {closed, "connect: 本进程的文件描述符已用尽（EMFILE）", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.out_of_descriptors ? " without descriptors" : ""));
    WsOptions options;
    std::optional<velkor::test::DescriptorsExhausted> exhausted;
    if (c.out_of_descriptors) {
      exhausted.emplace();
      ASSERT_TRUE(exhausted->active());
    }
    auto r = test::run_to_end(io, ws_connect(c.url, options));
    exhausted.reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
  }
}

TEST(WsClient, TheConnectLimitCoversLookupConnectAndTls) {
  // The limit of the handshake case must leave a loaded machine time to look up 127.0.0.1 and
  // connect (the lookup runs getaddrinfo on a thread of its own), far below the bound of the run.
  struct Case {
    const char* name;
    bool hung_lookup;  // else a server that takes the connection and never answers TLS
    std::string error_prefix;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"name lookup that never ends", true, "resolve:", std::chrono::milliseconds(1500)},
      {"TLS handshake that never ends", false, "tls:", std::chrono::seconds(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    HungLookupScope hung;
    tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::optional<tcp::socket> held;
    silent.async_accept(
        [&](boost::system::error_code, tcp::socket s) { held.emplace(std::move(s)); });

    const std::string host = c.hung_lookup ? std::string(kHungName) : "127.0.0.1";
    const std::string url =
        "wss://" + host + ":" + std::to_string(silent.local_endpoint().port()) + "/";
    WsOptions options;
    options.connect_limit = c.limit;
    auto r = test::run_to_end(io, ws_connect(url, options), 1, std::chrono::seconds(20));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
    // The lookup thread may not have entered the hung lookup yet when the limit fires.
    EXPECT_LE(hung.started(), c.hung_lookup ? 1 : 0);
  }
}

// The TLS side of a server for 127.0.0.1 with the certificate of `pki`.
asio::ssl::context server_tls_for(const test::TestPki& pki) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain(asio::buffer(pki.server_cert_pem));
  tls.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
  return tls;
}

// A TLS server for 127.0.0.1 with a certificate from a throw-away CA.
TEST(WsClient, SecureConnectionTrustsOnlyItsRoots) {
  const auto pki = test::make_test_pki();
  auto server_tls = server_tls_for(pki);

  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ServerLog log;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          TlsWs ws(co_await acceptor.async_accept(use_awaitable), server_tls);
          co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_awaitable);
          co_await accept_ws(ws, log);
          beast::flat_buffer buffer;
          co_await ws.async_read(buffer, use_awaitable);
          ws.text(true);
          co_await ws.async_write(buffer.data(), use_awaitable);
        },
        asio::detached);

    WsOptions options;
    if (trusted) options.extra_ca_pem = pki.ca_cert_pem;
    const auto url =
        "wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/gateway";
    auto result = test::run_to_end(io, [&]() -> awaitable<std::expected<std::string, std::string>> {
      auto conn = co_await ws_connect(url, options);
      if (!conn) co_return std::unexpected(conn.error());
      auto sent = co_await (*conn)->send_text("ping over tls");
      if (!sent) co_return std::unexpected(sent.error());
      auto frame = co_await (*conn)->read();
      co_return frame.data;
    }());
    if (trusted) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, "ping over tls");
      EXPECT_EQ(log.target, "/gateway");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().rfind("tls:", 0), 0u) << result.error();
    }
  }
}

// The platform's gateway is reached over TLS: a close frame followed by a TCP close without
// the TLS closing (or an answer to our close frame) is still a close frame with its code.
TEST(WsClient, SecureCloseFrameFollowedByADroppedConnection) {
  const auto pki = test::make_test_pki();
  auto server_tls = server_tls_for(pki);
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ServerLog log;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        TlsWs ws(co_await acceptor.async_accept(use_awaitable), server_tls);
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_awaitable);
        co_await accept_ws(ws, log);
        // FIN and the close opcode, 6 bytes: the code 4914 and "gone".
        const std::string frame = std::string("\x88\x06\x13\x32", 4) + "gone";
        co_await asio::async_write(ws.next_layer(), asio::buffer(frame), use_awaitable);
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both);
        beast::get_lowest_layer(ws).close();
      },
      asio::detached);

  WsOptions options;
  options.extra_ca_pem = pki.ca_cert_pem;
  const auto url = "wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  auto frame = test::run_to_end(io, [&]() -> awaitable<WsFrame> {
    auto conn = co_await ws_connect(url, options);
    if (!conn) throw std::runtime_error(conn.error());
    co_return co_await (*conn)->read();
  }());
  EXPECT_EQ(frame.kind, WsFrame::Kind::kClose) << "data: " << frame.data;
  EXPECT_EQ(frame.close_code, 4914);
  EXPECT_EQ(frame.data, "gone");
}

}  // namespace
}  // namespace velkor::gateway
