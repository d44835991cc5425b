// Inside the web shell only (its own .cpp files include this, nothing else: it carries Asio and
// Beast): the shell's state (Impl) and the request and response helpers its parts share.
#pragma once

#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/src/shell/panel_documents.h"
#include "console/src/shell/web/cookie_sieve.h"
#include "console/src/shell/web/peer_account.h"
#include "console/src/shell/web/web_connections.h"
#include "console/src/shell/web/web_shell.h"

namespace velkor::console {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace web_shell_detail {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "velkor_console_lib";
// At most one WARN line per kind of refusal in this time.
constexpr auto kWarningPeriod = 60s;
constexpr std::string_view kInvokePrefix = "/__shell/invoke/";
constexpr std::string_view kEventsPath = "/__shell/events";

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Answer = std::expected<json, std::string>;
using AnswerChannel =
    net::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;

std::string dump(const json& value);
// Whether two secrets are equal, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);
// `s` without its leading and trailing spaces and tabs.
std::string_view trim(std::string_view s);
// A response that is never cached.
Response make_response(unsigned version, http::status status, std::string_view type,
                       std::string body);
Response make_response(const Request& req, http::status status, std::string_view type,
                       std::string body);
Response json_response(const Request& req, http::status status, const json& body);
Response text_response(const Request& req, http::status status, std::string_view text);
// 405 naming the methods `allowed`.
Response method_not_allowed(const Request& req, std::string_view allowed);
// The request's path, without the query.
std::string_view path_of(const Request& req);

// One listener of the event stream (web_shell_events.cpp).
class Listener;

}  // namespace web_shell_detail

using web_shell_detail::kTarget;
using web_shell_detail::kWarningPeriod;
using web_shell_detail::Listener;
using web_shell_detail::Request;
using web_shell_detail::Response;

struct WebShell::Impl : std::enable_shared_from_this<Impl> {
  Impl(net::io_context& io, ShellContext context, WebShellOptions& options)
      : io(io),
        context(std::move(context)),
        dispatch(std::move(options.dispatch)),
        commands(std::move(options.commands)),
        limits(options.limits),
        acceptor_strand(net::make_strand(io)),
        acceptor(acceptor_strand),
        acceptor6(acceptor_strand),
        peer_accounts(options.subordinate_ids),
        connections({.max_authenticated = limits.max_authenticated_connections,
                     .per_account = limits.max_unauthenticated_per_account,
                     .in_all = limits.max_unauthenticated_in_all},
                    {::geteuid(), 0}),
        bodies(limits.bodies_in_flight) {}

  // Whether a request showed this run's token (or its account's cookie), another token (an
  // old address), a cookie of the shell's name that does not hold (an earlier run's, another
  // account's, or one another server of 127.0.0.1 set), or none.
  enum class Access { kNone, kStaleToken, kWrongCookie, kGranted };

  net::io_context& io;
  const ShellContext context;
  const CommandDispatcher dispatch;
  const std::vector<std::string> commands;
  const WebShellLimits limits;
  net::any_io_executor acceptor_strand;
  tcp::acceptor acceptor;   // 127.0.0.1; used on acceptor_strand once listening
  tcp::acceptor acceptor6;  // [::1], where the machine has it; likewise
  std::uint16_t port = 0;
  std::string token;
  std::string cookie_name;  // "velkor_shell_<port>"
  std::string url;
  std::array<std::string, 2> hosts;    // "127.0.0.1:<port>", "localhost:<port>"
  std::array<std::string, 2> origins;  // "http://" and each host
  std::string bridge;
  PanelDocuments panels;
  PeerAccounts peer_accounts;  // used on acceptor_strand
  ConnectionTable connections;
  BodyBudget bodies;
  // Each with the field uid: the accounts whose connections they were.
  RateLimitedWarning evicted{kTarget, "控制台未认证的连接过多，已断开所列账户最早的连接",
                             kWarningPeriod};
  RateLimitedWarning squeezed_out{kTarget, "控制台未认证的连接已达上限，已拒绝被挤出的连接",
                                  kWarningPeriod};
  RateLimitedWarning crowded{kTarget, "控制台已认证的连接已达上限，已拒绝连接", kWarningPeriod};
  RateLimitedWarning over_budget{kTarget, "控制台在途请求体已达内存上限，已拒绝请求",
                                 kWarningPeriod};
  RateLimitedWarning accept_failed{kTarget, "控制台无法接受新连接", kWarningPeriod};

  std::mutex mutex;  // guards what follows
  std::vector<std::weak_ptr<Listener>> listeners;
  std::shared_ptr<const std::string> startup_outcome;
  bool stopped = false;

  net::awaitable<void> accept_loop(tcp::acceptor& listener);
  net::awaitable<void> serve(std::shared_ptr<beast::tcp_stream> connection, std::uint64_t id,
                             Account account);
  static net::awaitable<void> linger(beast::tcp_stream& stream);
  std::optional<Response> refusal(const Request& req) const;
  // `cookie`: what the request's header said of the session cookie of the connection's
  // account (CookieSieve, which took the Cookie fields out of `req`).
  Access access(const Request& req, CookieSieve::Cookie cookie) const;
  // The session cookie's value for connections of `account`: the HMAC-SHA256 (hex) of its
  // decimal id under the token, which tells nothing of the token; empty when it cannot be made
  // or the account is not known (no connection of no known owner has a session).
  std::string session_cookie(Account account) const;
  // `account`: the owner of the connection the request came on.
  Response unauthorized(const Request& req, Access access, Account account) const;
  Response text_page(const Request& req, http::status status, std::string_view text) const;
  bool knows_command(std::string_view name) const;
  bool takes_body(const Request& req) const;
  net::awaitable<Response> respond(const Request& req, Account account);
  net::awaitable<Response> invoke(const Request& req, std::string name);
  Response asset(const Request& req, std::string_view path) const;
  Response panel_document(const Request& req, std::string_view path);
  std::string_view request_origin(const Request& req) const;
  net::awaitable<void> stream_events(std::shared_ptr<beast::tcp_stream> connection,
                                     const Request& req);
  void add_listener(const std::shared_ptr<Listener>& listener);
  void emit(std::string_view event, const json& payload);
  void stop();
};

}  // namespace velkor::console
