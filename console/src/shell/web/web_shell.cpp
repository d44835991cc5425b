#include "console/src/shell/web/web_shell.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "console/src/shell/command_arguments.h"
#include "console/src/shell/panel_documents.h"
#include "console/src/shell/web/web_connections.h"
#include "console/src/shell/web/web_shell_bridge.h"
#include "core/ascii.h"
#include "core/decimal.h"
#include "core/descriptors.h"
#include "core/hex.h"
#include "core/log.h"
#include "os/file_replace.h"
#include "os/process_spawn.h"

extern char** environ;

namespace velkor::console {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "velkor_console_lib";
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr auto kKeepAlivePeriod = 15s;
constexpr auto kLingerLimit = 2s;
// At most one WARN line per kind of refusal in this time.
constexpr auto kWarningPeriod = 60s;
constexpr std::string_view kTokenMissingText =
    "需要访问令牌。请打开程序启动时在标准输出打印、并写入 data/console.url 的控制台地址。";
constexpr std::string_view kTokenStaleText =
    "访问令牌已失效：程序已重新启动，或这个地址已过期。新的控制台地址打印在程序的标准输出中，"
    "也写在 data/console.url 里。";
constexpr std::string_view kBusyText = "控制台繁忙，请稍后重试";
// The pages may be framed by nothing: a page of another local site could otherwise frame the
// console (the cookie is sent to any port of 127.0.0.1) and overlay it.
constexpr std::string_view kNoFraming = "; frame-ancestors 'none'";
// Events a listener may have waiting; a listener that falls further behind is dropped (its
// browser reconnects).
constexpr std::size_t kListenerQueueLimit = 1024;
constexpr std::string_view kInvokePrefix = "/__shell/invoke/";
constexpr std::string_view kEventsPath = "/__shell/events";
constexpr std::string_view kBridgePath = "/__shell/bridge.js";
constexpr std::string_view kBridgeTag = R"(<script src="/__shell/bridge.js"></script>)";
// A panel document is the loader's page (at most 8 MiB) with the bridge script added.
constexpr std::size_t kMaxPanelDocumentBody = kMaxInvocationBody + 64 * 1024;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Answer = std::expected<json, std::string>;
using AnswerChannel =
    net::experimental::concurrent_channel<void(boost::system::error_code, Answer)>;

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Response make_response(unsigned version, http::status status, std::string_view type,
                       std::string body) {
  Response res{status, version};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

Response make_response(const Request& req, http::status status, std::string_view type,
                       std::string body) {
  return make_response(req.version(), status, type, std::move(body));
}

Response json_response(const Request& req, http::status status, const json& body) {
  return make_response(req, status, "application/json", dump(body));
}

Response text_response(const Request& req, http::status status, std::string_view text) {
  return make_response(req, status, "text/plain; charset=utf-8", std::string(text));
}

Response method_not_allowed(const Request& req, std::string_view allowed) {
  auto res = text_response(req, http::status::method_not_allowed, "方法不被接受");
  res.set(http::field::allow, allowed);
  return res;
}

std::string_view path_of(const Request& req) {
  const std::string_view target(req.target().data(), req.target().size());
  return target.substr(0, target.find('?'));
}

std::size_t body_limit(const Request& req) {
  return path_of(req) == "/__shell/panel" ? kMaxPanelDocumentBody : kMaxInvocationBody;
}

// The token of the console address: the last "token" parameter of GET /?..., if any.
std::optional<std::string_view> address_token(const Request& req) {
  const std::string_view target(req.target().data(), req.target().size());
  const auto question = target.find('?');
  if (question == std::string_view::npos || target.substr(0, question) != "/" ||
      req.method() != http::verb::get) {
    return std::nullopt;
  }
  std::optional<std::string_view> offered;
  for (std::string_view rest = target.substr(question + 1); !rest.empty();) {
    const auto amp = rest.find('&');
    const auto param = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (param.starts_with("token=")) offered = param.substr(6);
  }
  return offered;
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

// Puts the bridge's script tag right after the opening <head> tag (or first, without one).
std::string with_bridge(std::string html) {
  std::size_t at = 0;
  for (std::size_t i = html.find('<'); i != std::string::npos; i = html.find('<', i + 1)) {
    if (html.size() - i < 6) break;
    const std::string_view tag(html.data() + i + 1, 4);
    const char after = html[i + 5];
    if (core::ascii_lower(tag) == "head" &&
        (after == '>' || after == ' ' || after == '\t' || after == '\n' || after == '\r')) {
      const auto end = html.find('>', i);
      if (end != std::string::npos) at = end + 1;
      break;
    }
  }
  html.insert(at, kBridgeTag);
  return html;
}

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

// The answer of one invocation, delivered once: by the command, or (when the command lets go of
// it unanswered) by the destructor with an error, so the page never waits for nothing.
class PendingAnswer {
 public:
  explicit PendingAnswer(std::shared_ptr<AnswerChannel> channel) : channel_(std::move(channel)) {}
  ~PendingAnswer() { deliver(std::unexpected(std::string("命令未作答"))); }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  void deliver(Answer answer) {
    if (!delivered_.exchange(true))
      channel_->try_send(boost::system::error_code{}, std::move(answer));
  }

 private:
  std::shared_ptr<AnswerChannel> channel_;
  std::atomic<bool> delivered_{false};
};

std::optional<std::string> random_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  return core::hex_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::expected<std::uint16_t, std::string> resolve_web_port(
    const std::optional<std::string>& variable, const std::optional<std::string>& setting) {
  const auto parse = [](const std::string& text,
                        std::string_view source) -> std::expected<std::uint16_t, std::string> {
    const auto value = text.starts_with('+') ? std::nullopt : core::parse_unsigned_decimal(text);
    if (!value || *value > 65535) {
      return std::unexpected(
          fmt::format("控制台端口无效（{}）: \"{}\"，应为 0 到 65535 的整数", source, text));
    }
    return static_cast<std::uint16_t>(*value);
  };
  if (variable) return parse(*variable, kWebPortVariable);
  if (setting) return parse(*setting, kWebPortSetting);
  return kDefaultWebPort;
}

struct WebShell::Impl : std::enable_shared_from_this<Impl> {
  Impl(net::io_context& io, ShellContext context, WebShellOptions& options)
      : io(io),
        context(std::move(context)),
        dispatch(std::move(options.dispatch)),
        commands(std::move(options.commands)),
        limits(options.limits),
        acceptor_strand(net::make_strand(io)),
        acceptor(acceptor_strand),
        connections(limits.max_authenticated_connections, limits.max_unauthenticated_connections),
        bodies(limits.bodies_in_flight) {}

  // Whether a request showed this run's token, another one (an earlier run's cookie, an old
  // address), or none.
  enum class Access { kNone, kStale, kGranted };

  net::io_context& io;
  const ShellContext context;
  const CommandDispatcher dispatch;
  const std::vector<std::string> commands;
  const WebShellLimits limits;
  net::any_io_executor acceptor_strand;
  tcp::acceptor acceptor;  // used on acceptor_strand once listening
  std::uint16_t port = 0;
  std::string token;
  std::string url;
  std::array<std::string, 2> hosts;    // "127.0.0.1:<port>", "localhost:<port>"
  std::array<std::string, 2> origins;  // "http://" and each host
  std::string bridge;
  PanelDocuments panels;
  ConnectionTable connections;
  BodyBudget bodies;
  RateLimitedWarning evicted{kTarget, "控制台未认证的连接过多，已断开最早的连接", kWarningPeriod};
  RateLimitedWarning crowded{kTarget, "控制台已认证的连接已达上限，已拒绝连接", kWarningPeriod};
  RateLimitedWarning over_budget{kTarget, "控制台在途请求体已达内存上限，已拒绝请求",
                                 kWarningPeriod};
  RateLimitedWarning accept_failed{kTarget, "控制台无法接受新连接", kWarningPeriod};

  std::mutex mutex;  // guards what follows
  std::vector<std::weak_ptr<Listener>> listeners;
  std::shared_ptr<const std::string> startup_outcome;
  bool stopped = false;

  net::awaitable<void> accept_loop();
  net::awaitable<void> serve(std::shared_ptr<beast::tcp_stream> connection, std::uint64_t id);
  static net::awaitable<void> linger(beast::tcp_stream& stream);
  std::optional<Response> refusal(const Request& req) const;
  Access access(const Request& req) const;
  Response unauthorized(const Request& req, Access access) const;
  bool knows_command(std::string_view name) const;
  bool takes_body(const Request& req) const;
  net::awaitable<Response> respond(const Request& req);
  net::awaitable<Response> invoke(const Request& req, std::string name);
  Response asset(const Request& req, std::string_view path) const;
  Response panel_document(const Request& req, std::string_view path);
  std::string_view request_origin(const Request& req) const;
  net::awaitable<void> stream_events(beast::tcp_stream& stream, const Request& req);
  void add_listener(const std::shared_ptr<Listener>& listener);
  void emit(std::string_view event, const json& payload);
  void stop();
};

net::awaitable<void> WebShell::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(net::make_strand(io), net::as_tuple(net::use_awaitable));
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      // Out of descriptors and the like: say so, and wait a little instead of spinning.
      accept_failed.note(ec.category() == boost::system::system_category()
                             ? core::open_error_text(ec.value())
                             : ec.message());
      net::steady_timer pause(acceptor_strand, 100ms);
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    auto connection = std::make_shared<beast::tcp_stream>(std::move(socket));
    const auto executor = connection->get_executor();
    auto close = [weak = std::weak_ptr(connection), executor] {
      net::post(executor, [weak] {
        if (auto connection = weak.lock()) connection->close();
      });
    };
    bool made_room = false;
    const auto id = connections.admit(std::move(close), made_room);
    if (made_room) evicted.note();
    net::co_spawn(executor, self->serve(std::move(connection), id), net::detached);
  }
}

net::awaitable<void> WebShell::Impl::serve(std::shared_ptr<beast::tcp_stream> connection,
                                           std::uint64_t id) {
  auto self = shared_from_this();
  struct Leave {
    ConnectionTable& table;
    std::uint64_t id;
    ~Leave() { table.remove(id); }
  } leave{connections, id};
  beast::tcp_stream& stream = *connection;
  beast::flat_buffer buffer;
  bool shown_token = false;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // set below, once the request may send one
    stream.expires_after(shown_token ? limits.idle_deadline : limits.header_deadline);
    auto [read_ec, read_n] =
        co_await http::async_read_header(stream, buffer, parser, net::as_tuple(net::use_awaitable));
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
      const Access shown = access(parser.get());
      if (shown != Access::kGranted) {
        early = unauthorized(parser.get(), shown);
      } else if (!shown_token && !connections.authenticate(id)) {
        crowded.note();
        early = text_response(parser.get(), http::status::service_unavailable, kBusyText);
      } else {
        shown_token = true;
        close_after = false;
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
        co_await stream_events(stream, req);
        break;
      }
      res = co_await respond(req);
      close_after = !req.keep_alive();
    } else {
      // A body sent to a route that takes none: answered on the header, the body left unread.
      res = co_await respond(parser.get());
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

std::optional<Response> WebShell::Impl::refusal(const Request& req) const {
  const auto host = core::ascii_lower(trim(std::string_view(req[http::field::host])));
  if (host != hosts[0] && host != hosts[1]) {
    return text_response(req, http::status::forbidden, "拒绝访问：主机名不被接受");
  }
  const auto origin = req.find(http::field::origin);
  if (origin != req.end()) {
    const std::string_view value = trim(std::string_view(origin->value()));
    if (value != origins[0] && value != origins[1]) {
      return text_response(req, http::status::forbidden, "拒绝访问：来源不被接受");
    }
  }
  return std::nullopt;
}

// The console address (GET /?token=...) shows the token it carries, even beside a valid cookie;
// any other request shows its cookie or bearer token.
WebShell::Impl::Access WebShell::Impl::access(const Request& req) const {
  if (const auto offered = address_token(req)) {
    return same_secret(*offered, token) ? Access::kGranted : Access::kStale;
  }
  bool offered = false;
  const auto [first, last] = req.equal_range(http::field::cookie);
  for (auto field = first; field != last; ++field) {
    std::string_view cookies(field->value());
    while (!cookies.empty()) {
      const auto semicolon = cookies.find(';');
      const auto pair = trim(cookies.substr(0, semicolon));
      cookies =
          semicolon == std::string_view::npos ? std::string_view{} : cookies.substr(semicolon + 1);
      const auto equals = pair.find('=');
      if (equals == std::string_view::npos || pair.substr(0, equals) != kShellCookie) continue;
      if (same_secret(pair.substr(equals + 1), token)) return Access::kGranted;
      offered = true;
    }
  }
  const auto authorization = req.find(http::field::authorization);
  if (authorization != req.end()) {
    const auto value = trim(std::string_view(authorization->value()));
    if (value.size() > 7 && core::ascii_lower(value.substr(0, 7)) == "bearer ") {
      if (same_secret(trim(value.substr(7)), token)) return Access::kGranted;
      offered = true;
    }
  }
  return offered ? Access::kStale : Access::kNone;
}

// 401: where the console address is; for a token of another run, that the program restarted.
// The shell's own endpoints answer JSON the bridge reads, the rest a short page.
Response WebShell::Impl::unauthorized(const Request& req, Access shown) const {
  const std::string_view text = shown == Access::kStale ? kTokenStaleText : kTokenMissingText;
  if (path_of(req).starts_with("/__shell/")) {
    return json_response(req, http::status::unauthorized, {{"err", text}});
  }
  return make_response(req, http::status::unauthorized, "text/html; charset=utf-8",
                       fmt::format("<!doctype html><meta charset=\"utf-8\"><title>VelkorBot</title>"
                                   "<p>{}</p>\n",
                                   text));
}

bool WebShell::Impl::knows_command(std::string_view name) const {
  return std::find(commands.begin(), commands.end(), name) != commands.end();
}

// The routes that read a body: a command's invocation and a panel document handed over, both
// POST from one of the two origins.
bool WebShell::Impl::takes_body(const Request& req) const {
  if (req.method() != http::verb::post || req.find(http::field::origin) == req.end()) return false;
  const std::string_view path = path_of(req);
  if (path == "/__shell/panel") return true;
  return path.starts_with(kInvokePrefix) && knows_command(path.substr(kInvokePrefix.size()));
}

// Answers a request that showed the token.
net::awaitable<Response> WebShell::Impl::respond(const Request& req) {
  const std::string_view path = path_of(req);

  // The console address sets the cookie and leads to the console.
  if (path == "/" && req.method() == http::verb::get) {
    auto res = make_response(req, http::status::see_other, "text/plain; charset=utf-8", "");
    res.set(http::field::location, "/index.html");
    if (address_token(req)) {
      res.set(http::field::set_cookie,
              fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", kShellCookie, token));
    }
    co_return res;
  }
  if (path.starts_with(kInvokePrefix)) {
    if (req.method() != http::verb::post) co_return method_not_allowed(req, "POST");
    // Every invocation comes from a page of ours: one of the two origins, checked above.
    if (req.find(http::field::origin) == req.end()) {
      co_return text_response(req, http::status::forbidden, "拒绝访问：调用缺少来源");
    }
    co_return co_await invoke(req, std::string(path.substr(kInvokePrefix.size())));
  }
  if (path == kEventsPath) co_return method_not_allowed(req, "GET");
  if (path.starts_with(kPanelDocumentPath) || path == "/__shell/panel") {
    co_return panel_document(req, path);
  }
  if (path == kBridgePath) {
    if (req.method() != http::verb::get) co_return method_not_allowed(req, "GET");
    co_return make_response(req, http::status::ok, "text/javascript; charset=utf-8", bridge);
  }
  co_return asset(req, path);
}

net::awaitable<Response> WebShell::Impl::invoke(const Request& req, std::string name) {
  if (!knows_command(name)) {
    co_return json_response(req, http::status::not_found, {{"err", "未知命令: " + name}});
  }
  json args = json::object();
  if (!req.body().empty()) {
    auto read = read_command_arguments(req.body());
    if (!read) co_return json_response(req, http::status::bad_request, {{"err", read.error()}});
    args = std::move(*read);
  }
  auto channel = std::make_shared<AnswerChannel>(co_await net::this_coro::executor, 1);
  auto pending = std::make_shared<PendingAnswer>(channel);
  CommandInvocation invocation{
      .name = name, .args = std::move(args), .answer = [pending](Answer answer) {
        pending->deliver(std::move(answer));
      }};
  pending.reset();  // the invocation holds the only reference now

  bool handled = false;
  try {
    handled = dispatch && dispatch(std::move(invocation));
  } catch (const std::exception& e) {
    log::error(kTarget, "命令派发异常", {{"command", name}, {"error", e.what()}});
    co_return json_response(req, http::status::ok, {{"err", "命令执行失败"}});
  }
  if (!handled) {
    co_return json_response(req, http::status::not_found, {{"err", "未知命令: " + name}});
  }
  auto [ec, answer] = co_await channel->async_receive(net::as_tuple(net::use_awaitable));
  if (ec) co_return json_response(req, http::status::ok, {{"err", "命令未作答"}});
  if (answer) co_return json_response(req, http::status::ok, {{"ok", std::move(*answer)}});
  co_return json_response(req, http::status::ok, {{"err", std::move(answer.error())}});
}

Response WebShell::Impl::asset(const Request& req, std::string_view path) const {
  const EmbeddedAsset* found = context.find_asset(path);
  if (!found) return text_response(req, http::status::not_found, "没有这个页面");
  if (req.method() != http::verb::get) return method_not_allowed(req, "GET");
  auto bytes = decode_asset(*found);
  if (!bytes) {
    log::error(kTarget, bytes.error());
    return text_response(req, http::status::internal_server_error, bytes.error());
  }
  const auto type = asset_content_type(found->key);
  const bool html = type.starts_with("text/html");
  auto res = make_response(req, http::status::ok, type,
                           html ? with_bridge(std::move(*bytes)) : std::move(*bytes));
  if (html) {
    res.set("Content-Security-Policy",
            console_policy_for_origin(context.content_security_policy, request_origin(req)) +
                std::string(kNoFraming));
  } else {
    // Every other name carries its content hash.
    res.set(http::field::cache_control, "private, max-age=31536000, immutable");
  }
  return res;
}

// The origin the request was addressed to (its Host, one of the two accepted by refusal()).
std::string_view WebShell::Impl::request_origin(const Request& req) const {
  const auto host = core::ascii_lower(trim(std::string_view(req[http::field::host])));
  return host == hosts[1] ? origins[1] : origins[0];
}

// POST /__shell/panel with the document as the body: {"ok":"/__shell/panel/<id>"}.
// GET /__shell/panel/<id>: the document under the panel policy, without the bridge.
// DELETE /__shell/panel/<id>: forgets it (204). Handing over and forgetting come from our pages
// only (they must carry one of the two origins, checked by refusal()); a sandboxed panel's own
// requests carry the origin "null" and are refused before they get here.
Response WebShell::Impl::panel_document(const Request& req, std::string_view path) {
  const bool has_origin = req.find(http::field::origin) != req.end();
  if (path.size() < kPanelDocumentPath.size()) {
    if (req.method() != http::verb::post) return method_not_allowed(req, "POST");
    if (!has_origin) return text_response(req, http::status::forbidden, "拒绝访问：调用缺少来源");
    auto id = panels.add(req.body());
    if (!id) return json_response(req, http::status::ok, {{"err", "无法生成面板标识"}});
    return json_response(req, http::status::ok, {{"ok", std::string(kPanelDocumentPath) + *id}});
  }
  const std::string_view id = path.substr(kPanelDocumentPath.size());
  const std::shared_ptr<const std::string> document = panels.find(id);
  if (document && req.method() == http::verb::delete_) {
    if (!has_origin) return text_response(req, http::status::forbidden, "拒绝访问：调用缺少来源");
    panels.remove(id);
    Response res{http::status::no_content, req.version()};
    res.set(http::field::cache_control, "no-store");
    return res;
  }
  if (req.method() != http::verb::get && req.method() != http::verb::delete_) {
    return method_not_allowed(req, "GET, DELETE");
  }
  if (!document || req.method() != http::verb::get)
    return text_response(req, http::status::not_found, "面板已关闭");
  auto res = make_response(req, http::status::ok, "text/html; charset=utf-8", *document);
  res.set("Content-Security-Policy", kPanelContentSecurityPolicy);
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

net::awaitable<void> WebShell::Impl::stream_events(beast::tcp_stream& stream, const Request& req) {
  auto listener = std::make_shared<Listener>(co_await net::this_coro::executor);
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
  });
}

std::expected<std::shared_ptr<WebShell>, std::string> WebShell::start(net::io_context& io,
                                                                      ShellContext context,
                                                                      WebShellOptions options) {
  auto token = random_token();
  if (!token) return std::unexpected(std::string("无法生成控制台访问令牌"));
  auto impl = std::make_shared<Impl>(io, std::move(context), options);
  impl->token = std::move(*token);

  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), options.port);
  boost::system::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted program take its port back from connections still closing; never lets
  // two listeners share it.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec == net::error::address_in_use) {
    return std::unexpected(fmt::format(
        "控制台端口 {} 已被占用（127.0.0.1:{}）。请停止占用它的程序，或用环境变量 {} 或设置 {} "
        "换一个端口（0 表示任选空闲端口）。",
        options.port, options.port, kWebPortVariable, kWebPortSetting));
  }
  if (ec) {
    return std::unexpected(
        fmt::format("控制台无法在 127.0.0.1:{} 上监听: {}", options.port, ec.message()));
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->hosts = {fmt::format("127.0.0.1:{}", impl->port), fmt::format("localhost:{}", impl->port)};
  impl->origins = {"http://" + impl->hosts[0], "http://" + impl->hosts[1]};
  impl->url = fmt::format("http://127.0.0.1:{}/?token={}", impl->port, impl->token);
  impl->bridge = web_shell_bridge_script(impl->origins, impl->context);

  if (auto written = os::replace_file(options.data_dir / kConsoleUrlFile, impl->url + "\n", 0600);
      !written) {
    return std::unexpected(fmt::format("控制台地址写入失败: {}", written.error()));
  }
  net::co_spawn(impl->acceptor_strand, impl->accept_loop(), net::detached);
  return std::shared_ptr<WebShell>(new WebShell(std::move(impl)));
}

WebShell::WebShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebShell::~WebShell() { stop(); }

void WebShell::stop() { impl_->stop(); }

void WebShell::emit(std::string_view event, const nlohmann::json& payload) {
  impl_->emit(event, payload);
}

std::expected<void, std::string> WebShell::open_url(std::string_view url) {
  const std::string link[] = {std::string(url)};
  if (auto started = os::spawn_detached("xdg-open", link); !started) {
    return std::unexpected(fmt::format("启动系统浏览器失败: {}", started.error()));
  }
  return {};
}

void WebShell::exit(int code) {
  {
    std::lock_guard lock(exit_mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  exited_.notify_all();
}

int WebShell::wait_for_exit() {
  std::unique_lock lock(exit_mutex_);
  exited_.wait(lock, [&] { return exit_code_.has_value(); });
  return *exit_code_;
}

std::uint16_t WebShell::port() const { return impl_->port; }

const std::string& WebShell::console_url() const { return impl_->url; }

}  // namespace velkor::console
