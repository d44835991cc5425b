// A WebSocket client connection (ws:// or wss://) for coroutines.
//
// One coroutine reads (read(), one call at a time) while others send (send_text(), serialised
// by an async mutex). Pings are answered inside read(). All calls on one connection must come
// from coroutines that share one strand (or a single-threaded io_context).
//
// TLS connections check the peer's certificate chain against the system's trust roots (plus
// any given in WsOptions) and the certificate's name against the host of the address.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velkor::gateway {

struct WsOptions {
  // PEM certificates trusted in addition to the system's roots (tests use their own CA).
  std::string extra_ca_pem;
  // Bounds name resolution, TCP connect and the TLS handshake together; the WebSocket
  // handshake has Beast's own limit.
  std::chrono::milliseconds connect_limit{std::chrono::seconds(30)};
};

// One message or event read from the connection.
struct WsFrame {
  enum class Kind {
    kText,
    kBinary,
    kClose,    // the peer sent a kClose frame: close_code (0 when none) and data = reason
    kEnded,    // the stream kEnded without a kClose frame
    kFailed,   // the stream kFailed: data = the error's kText
    kSkipped,  // a message over kMaxFrameBytes was read to its end and dropped: size
  };
  Kind kind = Kind::kEnded;
  std::string data;
  std::uint16_t close_code = 0;
  std::uint64_t size = 0;  // kSkipped: the dropped message's length in bytes
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Reads the next data message. After close, ended or failed the connection is finished.
  virtual boost::asio::awaitable<WsFrame> read() = 0;

  // Writes `text` as one text frame; an error text on failure.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text) = 0;

  // Drops the connection at once, without a close frame; pending reads and sends end.
  virtual void close_now() = 0;

  // True from when a message is found over kMaxFrameBytes until its end has been read, and
  // for good once a message over kMaxSkippedFrameBytes failed the read: a connection that
  // ends meanwhile ended inside a message it could not deliver.
  virtual bool in_oversized_message() const = 0;
};

// Opens a connection to `url` (scheme ws or wss, ASCII case-insensitive) within the options'
// connect limit, then with Beast's suggested client time-outs and default handshake, and reads
// messages of at most kMaxFrameBytes (gateway/payload.h): a larger one is read to its end
// without being kept (WsFrame::Kind::kSkipped), and one over kMaxSkippedFrameBytes fails the
// read as soon as its frame headers say so (WsFrame::Kind::kFailed, with a text saying so). The
// error text names the step that failed.
boost::asio::awaitable<std::expected<std::shared_ptr<WsConnection>, std::string>> ws_connect(
    std::string url, WsOptions options);

}  // namespace velkor::gateway
