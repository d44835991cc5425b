// A fake QQ gateway for tests: a WebSocket server on 127.0.0.1 that plays a script on each
// connection and records every text frame it receives, with the time it arrived.
//
//   FakeGateway gw;
//   gw.on_connection([](FakeGatewayConnection& c) -> boost::asio::awaitable<void> {
//     co_await c.send_text(R"({"op":10,"d":{"heartbeat_interval":1000}})");
//     auto identify = co_await c.next_text(std::chrono::seconds(5));
//     ...
//   });
//   … connect to gw.url() …
//   gw.wait_for_texts(3, std::chrono::seconds(10));
//
// Scripts run on the fake's own thread, one coroutine per connection, and are used in the
// order given (the last one repeats). When a script ends the connection stays open, still
// recording, until the client leaves or the script dropped it. The server stops when
// destroyed, and by itself once its lifetime has passed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor::test {

class FakeGatewayConnection {
 public:
  virtual ~FakeGatewayConnection() = default;
  // 0 for the first connection, 1 for the next...
  virtual int index() const = 0;
  virtual boost::asio::awaitable<void> send_text(std::string text) = 0;
  // Sends a text frame for each of `texts`, in order, with one write to the socket: the client
  // may read them all from one segment.
  virtual boost::asio::awaitable<void> send_texts(std::vector<std::string> texts) = 0;
  // The next text frame the client sent on this connection, or nothing when the client left
  // or `limit` passed first.
  virtual boost::asio::awaitable<std::optional<std::string>> next_text(
      std::chrono::milliseconds limit) = 0;
  // Sends a close frame; code 0 sends one without a code.
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;
  // Sends a close frame (code 0: one without a code) and drops the TCP connection at once,
  // without waiting for the client's answer.
  virtual boost::asio::awaitable<void> close_and_drop(std::uint16_t code, std::string reason) = 0;
  // Drops the TCP connection without a close frame.
  virtual void drop() = 0;
  // Writes the first `bytes` bytes of a text frame carrying `text` (header included), then
  // drops the connection: the client sees the frame begin and never end.
  virtual boost::asio::awaitable<void> send_partial_and_drop(std::string text,
                                                             std::size_t bytes) = 0;
  // Writes the header of a text frame of `size` bytes and the first `bytes` of its payload
  // ('x'), and leaves the connection open: the client sees the frame begin and never end. The
  // script may only wait after it (anything sent would land inside the frame).
  virtual boost::asio::awaitable<void> send_frame_head(std::uint64_t size, std::size_t bytes) = 0;
};

class FakeGateway {
 public:
  using Script = std::function<boost::asio::awaitable<void>(FakeGatewayConnection&)>;

  struct Received {
    int connection = 0;
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  explicit FakeGateway(std::chrono::seconds lifetime = std::chrono::seconds(120));
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "ws://127.0.0.1:<port>/websocket"
  std::string url() const;

  // Appends a script; call before clients connect. Without any, connections are accepted and
  // only recorded.
  void on_connection(Script script);

  // Every text frame received so far, in arrival order.
  std::vector<Received> received() const;
  // Waits until at least `n` text frames have arrived; false when `limit` passed first.
  bool wait_for_texts(std::size_t n, std::chrono::milliseconds limit) const;
  // Connections accepted so far.
  int connections() const;
  // Waits until at least `n` connections were accepted; false when `limit` passed first.
  bool wait_for_connections(int n, std::chrono::milliseconds limit) const;

  struct Impl;  // the server's state, shared with its connections

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velkor::test
