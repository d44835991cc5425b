// The yardstick of bench_end_to_end: the least a client of the platform can do per event.
//
//   bench_yardstick <gateway ws url> <OpenAPI base url>
//
// One thread: it joins the gateway (hello, identify, READY), then for each group @-message
// reads the frame, parses it once as JSON and POSTs one passive reply (the echo app's body) to
// the OpenAPI on one kept-alive connection, waiting for the answer before reading the next
// frame. No store, no log, no apps, no other thread: whatever the program takes beyond this
// client, in latency or CPU time, is the program's own. It ends when the gateway closes.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

// "ws://127.0.0.1:<port>/<path>" or "http://127.0.0.1:<port>": host, port, path.
struct Address {
  std::string host;
  std::string port;
  std::string path;
};

Address split(std::string_view url) {
  Address a;
  url.remove_prefix(url.find("://") + 3);
  const auto slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  a.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const auto colon = authority.rfind(':');
  a.host = std::string(authority.substr(0, colon));
  a.port = std::string(authority.substr(colon + 1));
  return a;
}

class Poster {
 public:
  Poster(asio::io_context& io, const Address& api) : api_(api), resolver_(io), socket_(io) {}

  // POSTs `body` to `target`; reconnects once when the kept-alive connection was closed.
  bool post(const std::string& target, std::string body) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      beast::error_code ec;
      if (!socket_.is_open()) {
        asio::connect(socket_, resolver_.resolve(api_.host, api_.port), ec);
        if (ec) return false;
        socket_.set_option(tcp::no_delay(true));
      }
      http::request<http::string_body> req{http::verb::post, target, 11};
      req.set(http::field::host, api_.host + ":" + api_.port);
      req.set(http::field::authorization, "QQBot token-1");
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
      http::write(socket_, req, ec);
      http::response<http::string_body> res;
      if (!ec) http::read(socket_, buffer_, res, ec);
      if (!ec) {
        if (!res.keep_alive()) socket_.close();
        return res.result_int() / 100 == 2;
      }
      socket_.close();
      buffer_.clear();
    }
    return false;
  }

 private:
  Address api_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

int run(const Address& gateway, const Address& api) {
  asio::io_context io;
  tcp::resolver resolver(io);
  beast::websocket::stream<tcp::socket> ws(io);
  asio::connect(ws.next_layer(), resolver.resolve(gateway.host, gateway.port));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake(gateway.host + ":" + gateway.port, gateway.path);
  ws.text(true);
  Poster poster(io, api);
  const std::string target = "/v2/groups/G1/messages";
  beast::flat_buffer frame;
  bool identified = false;
  for (;;) {
    beast::error_code ec;
    frame.clear();
    ws.read(frame, ec);
    if (ec) return 0;  // the gateway closed or went away: the run is over
    const auto data = frame.cdata();
    const json payload =
        json::parse(static_cast<const char*>(data.data()),
                    static_cast<const char*>(data.data()) + data.size(), nullptr, false);
    if (!payload.is_object()) continue;
    const int op = payload.value("op", -1);
    if (op == 10 && !identified) {
      identified = true;
      ws.write(asio::buffer(std::string_view(
          R"({"op":2,"d":{"token":"QQBot token-1","intents":33554432,"shard":[0,1]}})")));
      continue;
    }
    if (op != 0 || payload.value("t", "") != "GROUP_AT_MESSAGE_CREATE") continue;
    const json& d = payload["d"];
    json reply = {{"content", "echo: " + d.value("content", "")},
                  {"msg_type", 0},
                  {"msg_id", d.value("id", "")},
                  {"msg_seq", 1}};
    if (!poster.post(target, reply.dump())) std::fprintf(stderr, "a reply POST failed\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_yardstick <gateway ws url> <OpenAPI base url>\n");
    return 2;
  }
  try {
    return run(split(argv[1]), split(argv[2]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_yardstick: %s\n", e.what());
    return 1;
  }
}
