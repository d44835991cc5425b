#include "gateway/ws_client.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "core/ascii.h"
#include "core/async/mutex.h"
#include "core/errno_text.h"
#include "gateway/payload.h"

namespace velkor::gateway {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Room of the read buffer kept between messages; a larger message's room is given back.
constexpr std::size_t kKeptReadRoom = 64 * 1024;
using Deadline = std::chrono::steady_clock::time_point;

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;  // with the query, never empty
};

std::expected<Target, std::string> parse_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("bad address: " + parsed.error().message());
  Target t;
  if (core::ascii_iequals(parsed->scheme(), "wss")) {
    t.tls = true;
  } else if (!core::ascii_iequals(parsed->scheme(), "ws")) {
    return std::unexpected("unsupported scheme: " + std::string(parsed->scheme()));
  }
  t.host = parsed->encoded_host_address();
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  if (t.host.empty()) return std::unexpected("address has no host");
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.path = parsed->encoded_path();
  if (t.path.empty()) t.path = "/";
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

std::string host_header(const Target& t) {
  std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  return host + ":" + t.port;
}

bool stream_ended(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

template <class Stream>
class Connection final : public WsConnection {
 public:
  template <class... Args>
  explicit Connection(const asio::any_io_executor& executor, Args&&... args)
      : ws_(std::forward<Args>(args)...), write_lock_(executor) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) got_close_ = true;
    });
  }

  websocket::stream<Stream>& ws() { return ws_; }

  asio::awaitable<WsFrame> read() override {
    // Kept between reads: its room, grown to the largest message so far, is reused.
    auto& buffer = read_buffer_;
    buffer.clear();
    // Read in parts: at most one byte past the limit is kept, which shows the message is over
    // it; from there each part is dropped as it comes, and only the length is counted.
    std::uint64_t skipped = 0;
    error_code ec;
    do {
      const std::size_t room = oversized_ ? kKeptReadRoom : kMaxFrameBytes + 1 - buffer.size();
      std::size_t n = 0;
      std::tie(ec, n) = co_await ws_.async_read_some(buffer, room, use_tuple);
      if (oversized_) {
        skipped += n;
        buffer.clear();
      } else if (buffer.size() > kMaxFrameBytes) {
        oversized_ = true;
        skipped = buffer.size();
        buffer.clear();
        buffer.shrink_to_fit();
      }
    } while (!ec && !ws_.is_message_done());
    WsFrame frame;
    // A close frame that arrived counts, also when answering it failed afterwards (the peer
    // may drop the connection right after its close frame, or never finish the closing).
    if (ec == websocket::error::closed || got_close_) {
      frame.kind = WsFrame::Kind::kClose;
      frame.close_code = ws_.reason().code;
      frame.data = std::string(ws_.reason().reason.c_str());
    } else if (ec) {
      frame.kind = stream_ended(ec) ? WsFrame::Kind::kEnded : WsFrame::Kind::kFailed;
      if (ec == websocket::error::message_too_big) {
        oversized_ = true;
        frame.data = fmt::format("网关消息超过跳过上限（{} 字节）", kMaxSkippedFrameBytes);
      } else if (frame.kind == WsFrame::Kind::kFailed) {
        frame.data = ec.message();
      }
    } else if (oversized_) {
      oversized_ = false;
      frame.kind = WsFrame::Kind::kSkipped;
      frame.size = skipped;
    } else {
      frame.kind = ws_.got_text() ? WsFrame::Kind::kText : WsFrame::Kind::kBinary;
      const auto data = buffer.cdata();
      frame.data.assign(static_cast<const char*>(data.data()), data.size());
    }
    buffer.clear();
    if (buffer.capacity() > kKeptReadRoom) buffer.shrink_to_fit();
    co_return frame;
  }

  asio::awaitable<std::expected<void, std::string>> send_text(std::string text) override {
    auto guard = co_await write_lock_.lock();
    if (!guard)
      co_return std::unexpected(
          asio::error::make_error_code(asio::error::operation_aborted).message());
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), use_tuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>();
  }

  // Keeps `value` alive as long as the connection (the TLS context of its stream).
  void keep(std::shared_ptr<void> value) { kept_ = std::move(value); }

  void close_now() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  bool in_oversized_message() const override { return oversized_; }

 private:
  std::shared_ptr<void> kept_;
  websocket::stream<Stream> ws_;
  bool got_close_ = false;  // the peer's close frame arrived
  bool oversized_ = false;  // see in_oversized_message()
  beast::flat_buffer read_buffer_;
  core::AsyncMutex write_lock_;
};

// A name lookup that may outlive its waiter: the system's resolver cannot be interrupted, so
// a lookup that hangs is left to end by itself while the connect gives up at its deadline.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& executor) : resolver(executor), ended(executor) {}
  tcp::resolver resolver;
  asio::steady_timer ended;  // cancelled when the lookup ends
  std::optional<std::pair<error_code, tcp::resolver::results_type>> outcome;
};

// Resolves `target` by `deadline`. The caller's executor serialises this coroutine and the
// lookup's completion.
asio::awaitable<std::expected<tcp::resolver::results_type, std::string>> resolve_by(
    const Target& target, Deadline deadline) {
  const auto executor = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(executor);
  lookup->ended.expires_at(deadline);
  lookup->resolver.async_resolve(
      target.host, target.port,
      asio::bind_executor(executor, [lookup](error_code ec, tcp::resolver::results_type results) {
        lookup->outcome.emplace(ec, std::move(results));
        lookup->ended.cancel();
      }));
  co_await lookup->ended.async_wait(use_tuple);
  if (!lookup->outcome) {
    lookup->resolver.cancel();
    co_return std::unexpected("resolve: " +
                              asio::error::make_error_code(asio::error::timed_out).message());
  }
  auto [ec, results] = std::move(*lookup->outcome);
  if (ec) co_return std::unexpected("resolve: " + ec.message());
  co_return results;
}

// The text of a failed connect; a socket that could not be opened for want of file descriptors
// is named as such.
std::string connect_error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() && core::out_of_descriptors(ec.value())) {
    return core::open_error_text(ec.value());
  }
  return ec.message();
}

// Resolves and connects the TCP layer of `ws` by `deadline`, which stays set on the layer for
// the TLS handshake.
asio::awaitable<std::optional<std::string>> connect_tcp(beast::tcp_stream& tcp_layer,
                                                        const Target& target, Deadline deadline) {
  auto results = co_await resolve_by(target, deadline);
  if (!results) co_return results.error();
  tcp_layer.expires_at(deadline);
  // The connect below reports a socket it could not open as "Operation canceled"; opened here
  // first, the reason is kept.
  if (!results->empty()) {
    error_code oec;
    tcp_layer.socket().open(results->begin()->endpoint().protocol(), oec);
    if (oec) co_return "connect: " + connect_error_text(oec);
  }
  auto [cec, endpoint] = co_await tcp_layer.async_connect(*results, use_tuple);
  if (cec) co_return "connect: " + connect_error_text(cec);
  // Heartbeats and small frames go out at once instead of waiting for the peer's delayed ACK.
  error_code ignored;
  tcp_layer.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::nullopt;
}

template <class Stream>
asio::awaitable<std::optional<std::string>> handshake_ws(websocket::stream<Stream>& ws,
                                                         const Target& target) {
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.auto_fragment(false);
  ws.read_message_max(kMaxSkippedFrameBytes);
  auto [ec] = co_await ws.async_handshake(host_header(target), target.path, use_tuple);
  if (ec) co_return "handshake: " + ec.message();
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<WsConnection>, std::string>> ws_connect(
    std::string url, WsOptions options) {
  const Deadline deadline = std::chrono::steady_clock::now() + options.connect_limit;
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(target.error());
  auto executor = co_await asio::this_coro::executor;

  if (!target->tls) {
    auto conn = std::make_shared<Connection<beast::tcp_stream>>(executor, executor);
    if (auto err = co_await connect_tcp(beast::get_lowest_layer(conn->ws()), *target, deadline)) {
      co_return std::unexpected(*err);
    }
    if (auto err = co_await handshake_ws(conn->ws(), *target)) co_return std::unexpected(*err);
    co_return conn;
  }

  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  tls->set_default_verify_paths(ec);  // a system without a trust store just trusts nothing
  if (!options.extra_ca_pem.empty()) {
    tls->add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
    if (ec) co_return std::unexpected("trust roots: " + ec.message());
  }
  tls->set_verify_mode(asio::ssl::verify_peer);

  auto conn =
      std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(executor, executor, *tls);
  conn->keep(tls);
  auto& ssl_layer = conn->ws().next_layer();
  error_code addr_ec;
  asio::ip::make_address(target->host, addr_ec);
  if (addr_ec) {  // SNI carries names only, never addresses
    if (!SSL_set_tlsext_host_name(ssl_layer.native_handle(), target->host.c_str())) {
      co_return std::unexpected("tls: cannot set server name");
    }
  }
  ssl_layer.set_verify_callback(asio::ssl::host_name_verification(target->host));
  if (auto err = co_await connect_tcp(beast::get_lowest_layer(conn->ws()), *target, deadline)) {
    co_return std::unexpected(*err);
  }
  auto [hec] = co_await ssl_layer.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return std::unexpected("tls: " + hec.message());
  if (auto err = co_await handshake_ws(conn->ws(), *target)) co_return std::unexpected(*err);
  co_return conn;
}

}  // namespace velkor::gateway
