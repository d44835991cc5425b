#include <fmt/format.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "console/src/shell/web/web_shell_impl.h"

namespace velkor::console {

using namespace web_shell_detail;

namespace web_shell_detail {

constexpr auto kKeepAlivePeriod = 15s;
// Events a listener may have waiting; a listener that falls further behind is dropped (its
// browser reconnects).
constexpr std::size_t kListenerQueueLimit = 1024;

// One listener of the event stream: a queue that emit() fills from any thread and the
// listener's connection drains on its strand. The timer is the wake-up: push posts a cancel
// to the strand, and the connection only waits on the timer after finding the queue empty on
// that same strand, so no wake-up is lost.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(net::any_io_executor strand) : strand_(strand), timer_(strand) {}

  void push(std::shared_ptr<const std::string> message) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      if (queue_.size() >= kListenerQueueLimit) {
        closed_ = true;
        queue_.clear();
      } else {
        queue_.push_back(std::move(message));
      }
    }
    wake();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake();
  }

  // On the strand: the messages waiting, none (empty) when the keep-alive period passed
  // without any, or nullopt once the listener is closed.
  net::awaitable<std::optional<std::vector<std::shared_ptr<const std::string>>>> next() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (closed_) co_return std::nullopt;
        if (!queue_.empty()) {
          std::vector<std::shared_ptr<const std::string>> out(queue_.begin(), queue_.end());
          queue_.clear();
          co_return out;
        }
      }
      timer_.expires_after(kKeepAlivePeriod);
      auto [ec] = co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
      if (!ec) co_return std::vector<std::shared_ptr<const std::string>>{};
    }
  }

 private:
  void wake() {
    net::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  net::any_io_executor strand_;
  net::steady_timer timer_;  // used on the strand only
  std::mutex mutex_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool closed_ = false;
};

}  // namespace web_shell_detail

namespace {

// While the stream is open, reads what the browser sends (nothing, after its request) and drops
// it, so that the browser's leaving is seen as it happens: the listener is closed then and the
// stream's write in progress, if any, cancelled, so that the stream ends and frees its place at
// once instead of at its next line, up to 15 s later. It ends by itself when the stream ends
// (the connection is shut down then).
net::awaitable<void> watch_for_leaving(std::shared_ptr<beast::tcp_stream> connection,
                                       std::shared_ptr<Listener> listener) {
  std::array<char, 512> scratch;
  for (;;) {
    auto [ec, n] = co_await connection->async_read_some(net::buffer(scratch),
                                                        net::as_tuple(net::use_awaitable));
    if (ec) break;
  }
  listener->close();
  connection->cancel();
}

}  // namespace

net::awaitable<void> WebShell::Impl::stream_events(std::shared_ptr<beast::tcp_stream> connection,
                                                   const Request& req) {
  beast::tcp_stream& stream = *connection;
  const auto executor = co_await net::this_coro::executor;
  auto listener = std::make_shared<Listener>(executor);
  add_listener(listener);

  http::response<http::empty_body> head{http::status::ok, req.version()};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-store");
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer{head};
  stream.expires_never();
  auto [head_ec, head_n] =
      co_await http::async_write_header(stream, serializer, net::as_tuple(net::use_awaitable));
  if (head_ec) {
    listener->close();
    co_return;
  }
  net::co_spawn(executor, watch_for_leaving(connection, listener), net::detached);
  // Opens the stream at once for the browser (and says how soon to reconnect).
  std::string chunk = "retry: 2000\n\n";
  for (;;) {
    auto [ec, n] = co_await net::async_write(stream, http::make_chunk(net::buffer(chunk)),
                                             net::as_tuple(net::use_awaitable));
    if (ec) break;
    auto next = co_await listener->next();
    if (!next) break;
    chunk.clear();
    for (const auto& message : *next) chunk += *message;
    if (chunk.empty()) chunk = ": keep-alive\n\n";
  }
  listener->close();
  if (!stream.socket().is_open()) co_return;
  co_await net::async_write(stream, http::make_chunk_last(), net::as_tuple(net::use_awaitable));
}

void WebShell::Impl::add_listener(const std::shared_ptr<Listener>& listener) {
  std::lock_guard lock(mutex);
  if (stopped) {
    listener->close();
    return;
  }
  std::erase_if(listeners, [](const std::weak_ptr<Listener>& l) { return l.expired(); });
  listeners.push_back(listener);
  if (startup_outcome) listener->push(startup_outcome);
}

void WebShell::Impl::emit(std::string_view event, const json& payload) {
  if (event.empty() || event.find_first_of("\r\n") != std::string_view::npos) return;
  auto message = std::make_shared<const std::string>(
      fmt::format("event: {}\ndata: {}\n\n", event, dump(payload)));
  // Pushed under the lock, so every listener sees the events in one order.
  std::lock_guard lock(mutex);
  if (event == kFwReadyEvent || event == kFwErrorEvent) startup_outcome = message;
  for (const auto& weak : listeners) {
    if (auto listener = weak.lock()) listener->push(message);
  }
}

void WebShell::Impl::stop() {
  std::vector<std::weak_ptr<Listener>> ending;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
    ending.swap(listeners);
  }
  for (const auto& weak : ending) {
    if (auto listener = weak.lock()) listener->close();
  }
  net::post(acceptor_strand, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
    self->acceptor6.close(ignored);
  });
}
}  // namespace velkor::console
