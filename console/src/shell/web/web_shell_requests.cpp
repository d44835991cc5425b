#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <initializer_list>

#include "console/src/shell/web/web_shell_impl.h"
#include "core/ascii.h"
#include "core/hex.h"

namespace velkor::console {

using namespace web_shell_detail;

namespace {

constexpr std::string_view kTokenMissingText =
    "需要访问令牌：这个浏览器没有本控制台的会话 cookie（还没有打开过控制台地址，或者其他页面改动了 "
    "127.0.0.1 的 cookie）。请打开程序启动时在标准输出打印、并写入 data/console.url 的控制台地址。";
constexpr std::string_view kTokenStaleText =
    "访问令牌已失效：程序已重新启动，或这个地址已过期。新的控制台地址打印在程序的标准输出中，"
    "也写在 data/console.url 里。";
constexpr std::string_view kCookieWrongText =
    "会话 cookie 不再有效：可能是其他页面改动了 127.0.0.1 的 cookie，也可能是程序重新启动过。"
    "请重新打开控制台地址，它打印在程序的标准输出中，也写在 data/console.url 里。";
constexpr std::string_view kOwnerUnknownText =
    "无法确认这个连接属于本机的哪个用户账户，因此它不能使用会话 cookie。每次打开都是如此时，原因"
    "不会随时间消失：这台机器或容器不允许本程序向系统查询连接所属的账户（NETLINK_SOCK_DIAG）。"
    "请在允许这种查询的环境中运行本程序，或改用桌面窗口（--shell desktop）。只是偶尔出现时，重新"
    "打开控制台地址即可（打印在程序的标准输出中，也写在 data/console.url 里）。";
constexpr std::string_view kFromElsewhereText =
    "拒绝访问：请求来自其他站点或其他端口的页面。请在浏览器的地址栏中打开控制台地址。";
constexpr std::string_view kStreamNotForScriptText = "拒绝访问：事件流只供控制台页面的脚本读取";
constexpr std::string_view kBridgePath = "/__shell/bridge.js";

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

// Whether the request has a field `name` with one of `values` (compared without case).
bool any_field_in(const Request& req, std::string_view name,
                  std::initializer_list<std::string_view> values) {
  const auto [first, last] = req.equal_range(name);
  return std::any_of(first, last, [&](const auto& field) {
    const auto value = trim(std::string_view(field.value()));
    return std::any_of(values.begin(), values.end(),
                       [&](std::string_view v) { return core::ascii_iequals(value, v); });
  });
}

// Whether every field `name` of the request has the value `value` (compared without case):
// true when it has none.
bool every_field_is(const Request& req, std::string_view name, std::string_view value) {
  const auto [first, last] = req.equal_range(name);
  return std::all_of(first, last, [&](const auto& field) {
    return core::ascii_iequals(trim(std::string_view(field.value())), value);
  });
}

}  // namespace

namespace web_shell_detail {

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

}  // namespace web_shell_detail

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
  // What a browser says of a request (fields other clients do not send): a page of another
  // site, or of another port of 127.0.0.1 (the same site), has its frames, media and images
  // sent with the cookie, and could hold the connections a browser allows to the port with
  // event streams. Only the console address may be opened from elsewhere, as a top-level page.
  if (any_field_in(req, "Sec-Fetch-Site", {"same-site", "cross-site"}) &&
      !(address_token(req) && every_field_is(req, "Sec-Fetch-Dest", "document"))) {
    return text_response(req, http::status::forbidden, kFromElsewhereText);
  }
  if (path_of(req) == kEventsPath && !every_field_is(req, "Sec-Fetch-Dest", "empty")) {
    return text_response(req, http::status::forbidden, kStreamNotForScriptText);
  }
  return std::nullopt;
}

std::string WebShell::Impl::session_cookie(Account account) const {
  if (account == kUnknownAccount) return {};
  const std::string message = std::to_string(account);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
           &length) == nullptr) {
    return {};
  }
  return core::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The console address (GET /?token=...) shows the token it carries, even beside a valid cookie;
// any other request shows its cookie or bearer token. The cookie holds only on connections of
// the account it was given to. A wrong bearer token is said before a wrong cookie: clients
// other than browsers send it.
WebShell::Impl::Access WebShell::Impl::access(const Request& req,
                                              CookieSieve::Cookie cookie) const {
  if (const auto offered = address_token(req)) {
    return same_secret(*offered, token) ? Access::kGranted : Access::kStaleToken;
  }
  if (cookie == CookieSieve::Cookie::kMatches) return Access::kGranted;
  const auto authorization = req.find(http::field::authorization);
  if (authorization != req.end()) {
    const auto value = trim(std::string_view(authorization->value()));
    if (value.size() > 7 && core::ascii_lower(value.substr(0, 7)) == "bearer ") {
      if (same_secret(trim(value.substr(7)), token)) return Access::kGranted;
      return Access::kStaleToken;
    }
  }
  return cookie == CookieSieve::Cookie::kWrong ? Access::kWrongCookie : Access::kNone;
}

// 401: where the console address is, and what is likely: for a token of another run, that the
// program restarted; for a cookie that does not hold, that another page may have changed the
// cookies or the program restarted. The shell's own endpoints answer JSON the bridge reads, the
// rest a short page.
Response WebShell::Impl::unauthorized(const Request& req, Access shown, Account account) const {
  std::string_view text = kTokenMissingText;
  if (shown == Access::kStaleToken) text = kTokenStaleText;
  if (shown == Access::kWrongCookie) {
    text = account == kUnknownAccount ? kOwnerUnknownText : kCookieWrongText;
  }
  return text_page(req, http::status::unauthorized, text);
}

// A short text: JSON for the shell's own endpoints, which the bridge reads, else a page.
Response WebShell::Impl::text_page(const Request& req, http::status status,
                                   std::string_view text) const {
  if (path_of(req).starts_with("/__shell/")) return json_response(req, status, {{"err", text}});
  return make_response(req, status, "text/html; charset=utf-8",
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
net::awaitable<Response> WebShell::Impl::respond(const Request& req, Account account) {
  const std::string_view path = path_of(req);

  // The console address sets the cookie of the account that opened it and leads to the console;
  // on a connection of no known owner it can set none, and says so.
  if (path == "/" && req.method() == http::verb::get) {
    if (address_token(req) && account == kUnknownAccount) {
      co_return text_page(req, http::status::service_unavailable, kOwnerUnknownText);
    }
    auto res = make_response(req, http::status::see_other, "text/plain; charset=utf-8", "");
    res.set(http::field::location, "/index.html");
    if (address_token(req)) {
      res.set(http::field::set_cookie, fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/",
                                                   cookie_name, session_cookie(account)));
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

// The origin the request was addressed to (its Host, one of the two accepted by refusal()).
std::string_view WebShell::Impl::request_origin(const Request& req) const {
  const auto host = core::ascii_lower(trim(std::string_view(req[http::field::host])));
  return host == hosts[1] ? origins[1] : origins[0];
}
}  // namespace velkor::console
