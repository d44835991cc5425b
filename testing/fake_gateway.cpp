/*
 * Runs a loopback WebSocket server on its own io_context thread for tests. The constructor spawns
 * accept_loop, which numbers each new socket, picks its script and spawns serve. serve finishes
 * the WebSocket handshake, starts a detached read_all reader, then runs the script on the same
 * Connection. The reader pushes each text frame into the shared Impl log, under its mutex, and
 * into the connection's own queue, which next_text drains. Test threads read the log and the
 * counters through that mutex and wake on the condition variable; the io_context stops on
 * destruction or when the lifetime timer fires.
 */
#include "testing/fake_gateway.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velkor::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
// Completion token that returns the error code in a tuple instead of throwing, so a failed
// handshake, read or write yields an error value that the code checks or ignores.
constexpr auto use_tuple = asio::as_tuple(use_awaitable);

// Connections keep a plain reference to this object, so it must outlive the io thread; the
// destructor joins that thread while impl_ still holds it.
struct FakeGateway::Impl {
  asio::io_context io;
  // Port 0 lets the system pick a free port at construction, so url() is valid before the thread
  // starts.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::steady_timer lifetime{io};
  std::thread thread;

  // Guards scripts, received and connections, which test threads read while the io thread writes
  // them.
  mutable std::mutex mu;
  // Notified after each recorded frame and each accepted connection, waking wait_for_texts and
  // wait_for_connections.
  mutable std::condition_variable cv;
  std::vector<Script> scripts;
  std::vector<Received> received;
  int connections = 0;

  // Appends under the lock and notifies only after releasing it, so woken waiters do not block on
  // the mutex straight away.
  void record(int connection, const std::string& text) {
    {
      std::lock_guard lock(mu);
      received.push_back({connection, text, std::chrono::steady_clock::now()});
    }
    cv.notify_all();
  }
};

namespace {

// Appends the header of a whole text frame of `size` bytes as a server sends it: unmasked, FIN
// and the text opcode, then the payload length.
void append_text_header(std::string& out, std::uint64_t size) {
  out += static_cast<char>(0x81);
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
}

// Appends a whole text frame carrying `text`.
void append_text_frame(std::string& out, std::string_view text) {
  append_text_header(out, text.size());
  out += text;
}

// Runs on the fake's single thread, so its reader and its script never overlap.
class Connection final : public FakeGatewayConnection {
 public:
  // arrived_ uses the stream's executor, so its waits resume on the same thread as the reader.
  Connection(tcp::socket socket, int index, FakeGateway::Impl& owner)
      : ws_(std::move(socket)), index_(index), owner_(owner), arrived_(ws_.get_executor()) {}

  int index() const override { return index_; }

  awaitable<bool> accept() {
    // Performs the server side of the WebSocket upgrade on the already accepted TCP socket; false
    // when the handshake fails.
    auto [ec] = co_await ws_.async_accept(use_tuple);
    co_return !ec;
  }

  // Records every text frame until the client leaves.
  awaitable<void> read_all() {
    for (;;) {
      // A fresh buffer per message, so each recorded text holds exactly one message.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) break;
      // Binary messages are read but neither recorded nor queued.
      if (!ws_.got_text()) continue;
      std::string text = beast::buffers_to_string(buffer.data());
      owner_.record(index_, text);
      pending_.push_back(std::move(text));
      // Wakes a next_text blocked on the timer; with no wait pending the cancel does nothing, and
      // next_text finds the text through its emptiness check.
      arrived_.cancel();
    }
    // Any read error, including the client's close, ends the loop; next_text then stops waiting
    // and returns what is still queued.
    gone_ = true;
    arrived_.cancel();
  }

  awaitable<void> send_text(std::string text) override {
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), use_tuple);
  }

  awaitable<void> send_texts(std::vector<std::string> texts) override {
    std::string frames;
    for (const auto& text : texts) append_text_frame(frames, text);
    // Writes the raw frames to the TCP socket, bypassing the WebSocket stream, so all of them
    // leave in one write.
    co_await asio::async_write(beast::get_lowest_layer(ws_), asio::buffer(frames), use_tuple);
  }

  awaitable<std::optional<std::string>> next_text(std::chrono::milliseconds limit) override {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A wait ends either on a cancel from read_all or at the deadline; the condition is checked
    // again each time, so an already queued text returns without waiting.
    while (pending_.empty() && !gone_ && std::chrono::steady_clock::now() < deadline) {
      arrived_.expires_at(deadline);
      co_await arrived_.async_wait(use_tuple);
    }
    if (pending_.empty()) co_return std::nullopt;
    std::string text = std::move(pending_.front());
    pending_.pop_front();
    co_return text;
  }

  awaitable<void> close(std::uint16_t code, std::string reason) override {
    websocket::close_reason why;
    // With code 0 the default close_reason is sent, which carries no code.
    if (code != 0) why = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    co_await ws_.async_close(why, use_tuple);
  }

  awaitable<void> close_and_drop(std::uint16_t code, std::string reason) override {
    std::string frame(1, static_cast<char>(0x88));  // FIN and the close opcode, unmasked
    std::string body;
    if (code != 0) {
      // The code goes big-endian before the reason: 1000 becomes 0x03 then 0xE8.
      body += static_cast<char>(code >> 8);
      body += static_cast<char>(code & 0xFF);
      body += reason;
    }
    frame += static_cast<char>(body.size());  // a control frame carries at most 125 bytes
    frame += body;
    co_await asio::async_write(beast::get_lowest_layer(ws_), asio::buffer(frame), use_tuple);
    // Closes the socket right after the write, without reading the client's close reply.
    drop();
  }

  awaitable<void> send_partial_and_drop(std::string text, std::size_t bytes) override {
    std::string frame;
    append_text_frame(frame, text);
    // A cut past the frame length writes the whole frame. Example: "hello" makes a 7-byte frame,
    // and bytes 3 sends the two header bytes and "h".
    frame.resize(std::min(bytes, frame.size()));
    co_await asio::async_write(beast::get_lowest_layer(ws_), asio::buffer(frame), use_tuple);
    drop();
  }

  awaitable<void> send_frame_head(std::uint64_t size, std::size_t bytes) override {
    std::string head;
    append_text_header(head, size);
    // The filler is capped at the declared size, so it never completes more than the frame
    // announces.
    head.append(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, size)), 'x');
    co_await asio::async_write(beast::get_lowest_layer(ws_), asio::buffer(head), use_tuple);
  }

  void drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  websocket::stream<tcp::socket> ws_;
  int index_;
  FakeGateway::Impl& owner_;
  asio::steady_timer arrived_;  // cancelled whenever a frame arrives or the client leaves
  // Texts read but not yet taken by next_text, oldest first.
  std::deque<std::string> pending_;
  bool gone_ = false;
};

// The reader coroutine captures its own copy of conn, so the connection stays alive and recording
// after the script ends.
awaitable<void> serve(std::shared_ptr<Connection> conn, FakeGateway::Script script) {
  // A failed handshake ends here, with no reader started and no script run.
  if (!co_await conn->accept()) co_return;
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor, [conn]() -> awaitable<void> { co_await conn->read_all(); }, asio::detached);
  if (script) {
    try {
      co_await script(*conn);
    } catch (...) {
      conn->drop();
    }
  }
}

awaitable<void> accept_loop(FakeGateway::Impl& impl) {
  for (;;) {
    auto [ec, socket] = co_await impl.acceptor.async_accept(use_tuple);
    if (ec) co_return;
    boost::system::error_code ignored;
    // Disables Nagle so small frames leave at once; a failure to set it is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    FakeGateway::Script script;
    int index = 0;
    {
      std::lock_guard lock(impl.mu);
      // Indices count accepted sockets from 0, before the handshake, so a socket whose handshake
      // fails still counts.
      index = impl.connections++;
      if (!impl.scripts.empty()) {
        // The last script repeats: with two scripts, connections 0 and 1 get their own and every
        // later one gets the second.
        script = impl.scripts[std::min<std::size_t>(index, impl.scripts.size() - 1)];
      }
    }
    impl.cv.notify_all();
    auto conn = std::make_shared<Connection>(std::move(socket), index, impl);
    asio::co_spawn(impl.io, serve(conn, script), asio::detached);
  }
}

}  // namespace

FakeGateway::FakeGateway(std::chrono::seconds lifetime) : impl_(std::make_shared<Impl>()) {
  // A cancelled wait completes with an error, so only a real expiry stops the io_context.
  impl_->lifetime.expires_after(lifetime);
  impl_->lifetime.async_wait([impl = impl_.get()](beast::error_code ec) {
    if (!ec) impl->io.stop();
  });
  asio::co_spawn(impl_->io, accept_loop(*impl_), asio::detached);
  // Captures the raw Impl pointer; the destructor joins this thread before impl_ is released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeGateway::~FakeGateway() {
  // stop makes run return with coroutines still pending; they are not resumed.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeGateway::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/websocket";
}

void FakeGateway::on_connection(Script script) {
  std::lock_guard lock(impl_->mu);
  // A connection picks its script when accepted, so scripts added afterwards only reach later
  // connections.
  impl_->scripts.push_back(std::move(script));
}

std::vector<FakeGateway::Received> FakeGateway::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

bool FakeGateway::wait_for_texts(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // The predicate is rechecked after every wake; false only when fewer than n texts arrived within
  // the limit.
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->received.size() >= n; });
}

int FakeGateway::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

bool FakeGateway::wait_for_connections(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->connections >= n; });
}

}  // namespace velkor::test
