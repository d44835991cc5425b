#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "console/src/shell/web/web_shell_impl.h"
#include "core/ascii.h"
#include "core/errno_text.h"

namespace velkor::console {

using namespace web_shell_detail;

namespace {

// A request's header without its cookies, and its cookies: a browser sends every cookie it holds
// for 127.0.0.1 (up to about 180 of 4 KiB, which any server on any port of it may set), of which
// only the shell's own is read.
constexpr CookieSieve::Limits kHeaderLimits{.fields = 16 * 1024, .cookies = 1024 * 1024};
constexpr std::size_t kReadSize = 16 * 1024;
constexpr auto kLingerLimit = 2s;
constexpr std::string_view kBusyText = "控制台繁忙，请稍后重试";
// A panel document is the loader's page (at most 8 MiB) with the bridge script added.
constexpr std::size_t kMaxPanelDocumentBody = kMaxInvocationBody + 64 * 1024;

std::size_t body_limit(const Request& req) {
  return path_of(req) == "/__shell/panel" ? kMaxPanelDocumentBody : kMaxInvocationBody;
}

// The status a request that could not be read gets before its connection closes: 431 for an
// oversized header, 413 for an oversized body, 400 for malformed framing; none when the peer
// left, went quiet or the connection was closed.
std::optional<http::status> read_failure_status(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec.category() != http::make_error_code(http::error::bad_method).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == http::error::short_read) {
    return std::nullopt;
  }
  return http::status::bad_request;
}

// Reads the next request's header through `sieve` into `parser`, leaving in `buffer` what came
// after it; fails as http::async_read_header does.
net::awaitable<boost::system::error_code> read_header(
    beast::tcp_stream& stream, beast::flat_buffer& buffer,
    http::request_parser<http::string_body>& parser, CookieSieve& sieve) {
  for (;;) {
    const auto data = buffer.data();
    buffer.consume(
        sieve.take(std::string_view(static_cast<const char*>(data.data()), data.size())));
    switch (sieve.state()) {
      case CookieSieve::State::kMore:
        break;
      case CookieSieve::State::kDone: {
        boost::system::error_code ec;
        parser.put(net::buffer(sieve.head()), ec);
        if (!ec && !parser.is_header_done()) ec = http::error::bad_line_ending;
        co_return ec;
      }
      case CookieSieve::State::kTooLarge:
        co_return http::error::header_limit;
      case CookieSieve::State::kMalformed:
        co_return http::error::bad_line_ending;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize),
                                                   net::as_tuple(net::use_awaitable));
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

std::string_view read_failure_text(http::status status) {
  switch (status) {
    case http::status::request_header_fields_too_large:
      return "请求头过大";
    case http::status::payload_too_large:
      return "请求体超过 8 MiB";
    default:
      return "请求格式错误";
  }
}

// A request whose framing cannot be trusted: a field that decides where it goes or whom it is
// from given twice (the first and the last could be read by different parts), or a transfer
// coding other than exactly "chunked" (which would otherwise be read as no body, leaving the
// body to be read as the next request).
std::optional<Response> framing_fault(const Request& req) {
  for (const auto field : {http::field::host, http::field::origin}) {
    if (req.count(field) > 1) {
      return text_response(req, http::status::bad_request,
                           fmt::format("请求头 {} 重复", http::to_string(field)));
    }
  }
  const auto codings = req.count(http::field::transfer_encoding);
  if (codings == 0) return std::nullopt;
  const auto coding = trim(std::string_view(req[http::field::transfer_encoding]));
  if (codings > 1 || !core::ascii_iequals(coding, "chunked") ||
      req.count(http::field::content_length) > 0) {
    return text_response(req, http::status::bad_request, "不接受的 Transfer-Encoding");
  }
  return std::nullopt;
}

}  // namespace

net::awaitable<void> WebShell::Impl::accept_loop(tcp::acceptor& listener) {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] =
        co_await listener.async_accept(net::make_strand(io), net::as_tuple(net::use_awaitable));
    if (ec) {
      if (ec == net::error::operation_aborted || !listener.is_open()) co_return;
      // Out of descriptors and the like: say so, and wait a little instead of spinning.
      accept_failed.note(log::Field{"error", ec.category() == boost::system::system_category()
                                                 ? core::open_error_text(ec.value())
                                                 : ec.message()});
      net::steady_timer pause(acceptor_strand, 100ms);
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    // Asked here, before the connection takes a place, and without any lock: a few system
    // calls that never wait.
    const Account account = peer_accounts.owner_of(socket.native_handle());
    auto connection = std::make_shared<beast::tcp_stream>(std::move(socket));
    const auto executor = connection->get_executor();
    auto close = [weak = std::weak_ptr(connection), executor] {
      net::post(executor, [weak] {
        if (auto connection = weak.lock()) connection->close();
      });
    };
    const auto admitted = connections.admit(account, std::move(close));
    if (admitted.evicted) evicted.note(account_field(*admitted.evicted));
    net::co_spawn(executor, self->serve(std::move(connection), admitted.id, account),
                  net::detached);
  }
}

net::awaitable<void> WebShell::Impl::serve(std::shared_ptr<beast::tcp_stream> connection,
                                           std::uint64_t id, Account account) {
  auto self = shared_from_this();
  struct Leave {
    ConnectionTable& table;
    std::uint64_t id;
    ~Leave() { table.remove(id); }
  } leave{connections, id};
  beast::tcp_stream& stream = *connection;
  beast::flat_buffer buffer;
  bool shown_token = false;
  const std::string own_cookie = session_cookie(account);
  for (;;) {
    http::request_parser<http::string_body> parser;
    // The sieve holds the header to its limits.
    parser.header_limit(2 * kHeaderLimits.fields);
    parser.body_limit(boost::none);  // set below, once the request may send one
    CookieSieve sieve(cookie_name, own_cookie, kHeaderLimits);
    stream.expires_after(shown_token ? limits.idle_deadline : limits.header_deadline);
    const auto read_ec = co_await read_header(stream, buffer, parser, sieve);
    std::optional<Response> early;
    if (read_ec) {
      const auto status = read_failure_status(read_ec);
      if (!status) break;
      early = make_response(11, *status, "text/plain; charset=utf-8",
                            std::string(read_failure_text(*status)));
    }

    // Everything short of the body is decided on the header.
    bool close_after = true;
    if (!early) early = framing_fault(parser.get());
    if (!early) early = refusal(parser.get());
    if (!early) {
      const Access shown = access(parser.get(), sieve.cookie());
      if (shown != Access::kGranted) {
        early = unauthorized(parser.get(), shown, account);
      } else if (shown_token) {
        close_after = false;
      } else {
        switch (connections.authenticate(id)) {
          case ConnectionTable::Authentication::kGranted:
            shown_token = true;
            close_after = false;
            break;
          case ConnectionTable::Authentication::kClosed:
            squeezed_out.note(account_field(account));
            early = text_response(parser.get(), http::status::service_unavailable, kBusyText);
            break;
          case ConnectionTable::Authentication::kFull:
            crowded.note();
            early = text_response(parser.get(), http::status::service_unavailable, kBusyText);
            break;
        }
      }
    }
    // The body is read only for a route that takes one, within its limit and the budget of
    // bodies in flight.
    std::optional<BodyBudget::Reservation> reserved;
    bool body_read = !early && parser.is_done();
    if (!early && !body_read && takes_body(parser.get())) {
      const std::size_t limit = body_limit(parser.get());
      const auto length = parser.content_length();
      if (length && *length > limit) {
        early = text_response(parser.get(), http::status::payload_too_large, "请求体超过 8 MiB");
      } else if (!(reserved = bodies.reserve(length.value_or(limit)))) {
        over_budget.note();
        early = text_response(parser.get(), http::status::service_unavailable, kBusyText);
      } else {
        parser.body_limit(limit);
        stream.expires_after(limits.idle_deadline);
        auto [body_ec, body_n] =
            co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
        if (body_ec) {
          const auto status = read_failure_status(body_ec);
          if (!status) break;
          early = text_response(parser.get(), *status, read_failure_text(*status));
        }
        body_read = !body_ec;
      }
      if (early) close_after = true;
    }

    Response res;
    if (early) {
      res = std::move(*early);
    } else if (body_read) {
      Request req = parser.release();
      if (path_of(req) == kEventsPath && req.method() == http::verb::get) {
        co_await stream_events(connection, req);
        break;
      }
      res = co_await respond(req, account);
      close_after = !req.keep_alive();
    } else {
      // A body sent to a route that takes none: answered on the header, the body left unread.
      res = co_await respond(parser.get(), account);
      close_after = true;
    }
    reserved.reset();
    res.keep_alive(!close_after);
    res.prepare_payload();
    stream.expires_after(shown_token ? limits.idle_deadline : limits.header_deadline);
    auto [write_ec, write_n] =
        co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
    if (write_ec) break;
    if (close_after) {
      if (!parser.is_done()) co_await linger(stream);
      break;
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// After a refusal that left the request's body unread: closing at once would reset the
// connection and could destroy the reply before the client read it. So stop sending, and read
// and drop what still comes for a moment.
net::awaitable<void> WebShell::Impl::linger(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerLimit);
  std::array<char, 16 * 1024> scratch;
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(net::buffer(scratch), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
  }
}
}  // namespace velkor::console
