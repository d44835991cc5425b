// The console web shell against its contract, through a plain HTTP client on loopback: the
// token, Host and Origin checks, the token exchange, the embedded pages and their policy,
// command invocation, the body limit and the event stream.
#include "console/src/shell/web/web_shell.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console/src/app/runtime.h"
#include "console/src/app/shell_choice.h"
#include "console/src/shell/shell_context.h"
#include "console/src/testing/child_process_test_support.h"
#include "console/src/testing/console_test_support.h"
#include "console/src/testing/web_client_test_support.h"
#include "testing/descriptors.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/log_capture.h"

namespace velkor::console {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Headers;
using test::http_request;
using test::HttpReply;
using test::RawConnection;
using test::read_file;
using test::TempDir;

constexpr std::string_view kBridgeTag = R"(<script src="/__shell/bridge.js"></script>)";
// `count` cookies of 4,000 bytes, as other servers of 127.0.0.1 may set, each followed by "; ".
std::string other_cookies(int count) {
  std::string cookies;
  for (int i = 0; i < count; ++i) {
    cookies += "other" + std::to_string(i) + "=" + std::string(3990, 'x') + "; ";
  }
  return cookies;
}

// What a 401's text says is likely: no session, a token of another run (the program restarted),
// or a cookie of the shell's name that another page may have changed.
constexpr std::string_view kMissing = "没有本控制台的会话 cookie";
constexpr std::string_view kStaleToken = "程序已重新启动";
constexpr std::string_view kWrongCookie =
    "会话 cookie 不再有效：可能是其他页面改动了 127.0.0.1 的 cookie";
// The WARN line about connections closed to make room, which names one account or several.
constexpr std::string_view kClosedToMakeRoom = "控制台未认证的连接过多，已断开所列账户最早的连接";

// The session cookie ("<name>=<value>") the shell on `port` sets when the console address with
// `token` is opened on `connection` (a new one when none is given); none when it sets none.
std::optional<std::string> open_console_address(std::uint16_t port, const std::string& token,
                                                RawConnection* connection = nullptr) {
  RawConnection own(port);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto reply =
      http_request(connection ? *connection : own, "GET", "/?token=" + token, {{"Host", host}});
  const auto set = reply ? reply->header("Set-Cookie") : std::nullopt;
  if (!set) return std::nullopt;
  return set->substr(0, set->find(';'));
}

// A TCP socket of `family` that belongs to `uid`, as one a process of that account makes: the
// calling thread makes it under that file-system user id (the kernel takes a socket's owner from
// it; it needs root), then takes its own back. None when the thread could not take `uid`; -1
// when no socket could be made.
std::optional<int> socket_as(uid_t uid, int family = AF_INET) {
  const auto previous = static_cast<uid_t>(::setfsuid(uid));
  const bool taken = ::setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(uid);
  const int fd = taken ? ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  ::setfsuid(previous);
  if (!taken) return std::nullopt;
  return fd;
}

// A connection to 127.0.0.1:`port` whose socket belongs to `account`: an IPv6 socket connected
// to 127.0.0.1 v4-mapped when `mapped`.
std::unique_ptr<RawConnection> connection_of(uid_t account, std::uint16_t port,
                                             bool mapped = false) {
  const auto fd = socket_as(account, mapped ? AF_INET6 : AF_INET);
  if (!fd) ADD_FAILURE() << "could not take user id " << account << " to open a socket";
  if (!mapped) {
    auto connection = std::make_unique<RawConnection>(RawConnection::Adopt{}, fd.value_or(-1));
    connection->connect(port);
    return connection;
  }
  int connected = fd.value_or(-1);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
  if (connected >= 0 &&
      ::connect(connected, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "no connection to ::ffff:127.0.0.1:" << port << ": " << std::strerror(errno);
    ::close(connected);
    connected = -1;
  }
  return std::make_unique<RawConnection>(RawConnection::Adopt{}, connected);
}

// A shell on a runtime of its own, with a dispatcher whose commands show what the shell does
// with invocations: "echo" answers its arguments, "fail" an error text, "later" answers from
// another thread, "drop" lets go of the answer, "length" answers the size of its "x";
// "unhandled" is one of the shell's commands that the dispatcher does not handle.
class WebShellTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  // (Re)starts the shell with `limits`, on a new port with a new token.
  void start(const WebShellLimits& limits,
             const std::filesystem::path& subordinate_ids = kSubordinateIdsFile) {
    if (shell_) shell_->stop();
    auto context = build_shell_context();
    ASSERT_TRUE(context) << context.error();
    auto started = WebShell::start(
        runtime_.io(), std::move(*context),
        WebShellOptions{.port = 0,
                        .data_dir = dir_.path(),
                        .dispatch = [this](auto inv) { return dispatch(std::move(inv)); },
                        .commands = {"echo", "fail", "later", "drop", "length", "unhandled"},
                        .limits = limits,
                        .subordinate_ids = subordinate_ids});
    ASSERT_TRUE(started) << started.error();
    shell_ = *started;
    const std::string& url = shell_->console_url();
    token_ = url.substr(url.find("token=") + 6);
    const auto cookie = open_console_address(port(), token_);
    ASSERT_TRUE(cookie) << "the console address set no cookie";
    cookie_ = *cookie;
  }
  void TearDown() override {
    for (auto& t : threads_) t.join();
  }

  bool dispatch(CommandInvocation invocation) {
    if (invocation.name == "echo") {
      invocation.answer(invocation.args);
    } else if (invocation.name == "fail") {
      invocation.answer(std::unexpected(std::string("坏了")));
    } else if (invocation.name == "later") {
      threads_.emplace_back([answer = std::move(invocation.answer)] { answer(json("late")); });
    } else if (invocation.name == "drop") {
    } else if (invocation.name == "length") {
      invocation.answer(invocation.args.value("x", std::string()).size());
    } else {
      return false;
    }
    return true;
  }

  std::uint16_t port() const { return shell_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string origin() const { return "http://" + host(); }
  std::string cookie_name() const { return "velkor_shell_" + std::to_string(port()); }
  Headers with_cookie() const { return {{"Host", host()}, {"Cookie", cookie_}}; }
  // The start of a request with `headers`, ending with the empty line.
  std::string head(std::string_view method, std::string_view target, const Headers& headers) const {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text + "\r\n";
  }
  Headers from_page() const {
    auto headers = with_cookie();
    headers.emplace_back("Origin", origin());
    return headers;
  }

  HttpReply get(std::string_view target, const Headers& headers) {
    auto reply = http_request(port(), "GET", target, headers);
    EXPECT_TRUE(reply) << target;
    return reply.value_or(HttpReply{});
  }
  HttpReply invoke(std::string_view command, std::string_view body) {
    auto headers = with_cookie();
    headers.emplace_back("Origin", origin());
    headers.emplace_back("Content-Type", "application/json");
    auto reply =
        http_request(port(), "POST", "/__shell/invoke/" + std::string(command), headers, body);
    EXPECT_TRUE(reply) << command;
    return reply.value_or(HttpReply{});
  }

  // A listener of the event stream, registered once the stream has opened.
  std::unique_ptr<RawConnection> listen() {
    auto c = std::make_unique<RawConnection>(port());
    std::string request =
        "GET /__shell/events HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie_ + "\r\n\r\n";
    EXPECT_TRUE(c->send(request));
    EXPECT_TRUE(c->read_until("retry: 2000")) << c->received();
    return c;
  }

  Runtime runtime_{2, 1};
  TempDir dir_;
  std::shared_ptr<WebShell> shell_;
  std::string token_;
  std::string cookie_;  // "<name>=<value>", as the console address set it for this account
  std::vector<std::thread> threads_;
};

TEST_F(WebShellTest, RefusesRequestsWithoutTheTokenFromAnotherHostOrFromAForeignOrigin) {
  const std::string bearer = "Bearer " + token_;
  const std::string other_port = "127.0.0.1:" + std::to_string(port() == 65535 ? 1 : port() + 1);
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    int status;
    // For a 401, what its text says is likely: kMissing, kStaleToken or kWrongCookie.
    std::string_view said = kMissing;
  };
  const std::vector<Case> cases = {
      {"no token", "/index.html", {{"Host", host()}}, 401},
      {"no token at the root", "/", {{"Host", host()}}, 401},
      {"no token for the events", "/__shell/events", {{"Host", host()}}, 401},
      {"no token for the bridge", "/__shell/bridge.js", {{"Host", host()}}, 401},
      {"wrong bearer for the events",
       "/__shell/events",
       {{"Host", host()}, {"Authorization", "Bearer " + std::string(64, 'f')}},
       401,
       kStaleToken},
      {"wrong cookie",
       "/index.html",
       {{"Host", host()}, {"Cookie", cookie_name() + "=00"}},
       401,
       kWrongCookie},
      {"wrong cookie for the bridge",
       "/__shell/bridge.js",
       {{"Host", host()}, {"Cookie", cookie_name() + "=00"}},
       401,
       kWrongCookie},
      {"the token as the cookie",
       "/index.html",
       {{"Host", host()}, {"Cookie", cookie_name() + "=" + token_}},
       401,
       kWrongCookie},
      {"cookie of another name", "/index.html", {{"Host", host()}, {"Cookie", "x=" + token_}}, 401},
      {"this cookie's value under the name of another port's",
       "/index.html",
       {{"Host", host()}, {"Cookie", "velkor_shell_1" + cookie_.substr(cookie_.find('='))}},
       401},
      {"wrong bearer",
       "/index.html",
       {{"Host", host()}, {"Authorization", "Bearer 1234"}},
       401,
       kStaleToken},
      {"wrong token in the address",
       "/?token=" + std::string(64, '0'),
       {{"Host", host()}},
       401,
       kStaleToken},
      {"wrong token in the address with a good cookie",
       "/?token=abc",
       {{"Host", host()}, {"Cookie", cookie_}},
       401,
       kStaleToken},
      {"no Host", "/index.html", {{"Authorization", bearer}}, 403},
      {"foreign Host", "/index.html", {{"Host", "evil.example"}, {"Authorization", bearer}}, 403},
      {"Host with another port",
       "/index.html",
       {{"Host", other_port}, {"Authorization", bearer}},
       403},
      {"events from another host",
       "/__shell/events",
       {{"Host", "evil.example"}, {"Authorization", bearer}},
       403},
      {"foreign Origin",
       "/index.html",
       {{"Host", host()}, {"Authorization", bearer}, {"Origin", "http://evil.example"}},
       403},
      {"opaque Origin of a sandboxed frame",
       "/index.html",
       {{"Host", host()}, {"Authorization", bearer}, {"Origin", "null"}},
       403},
      {"Origin with another port",
       "/index.html",
       {{"Host", host()}, {"Authorization", bearer}, {"Origin", "http://" + other_port}},
       403},
      {"token exchange from a foreign Origin",
       "/?token=" + token_,
       {{"Host", host()}, {"Origin", "http://evil.example"}},
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = get(c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_FALSE(reply.header("Set-Cookie").has_value());
    EXPECT_FALSE(reply.has_header_starting("Access-Control-"));
    if (c.status == 401) {
      EXPECT_NE(reply.body.find("data/console.url"), std::string::npos) << reply.body;
      EXPECT_NE(reply.body.find(c.said), std::string::npos) << reply.body;
      // Only a token of another run says the program restarted; a cookie can have been set by
      // any server of 127.0.0.1.
      EXPECT_EQ(reply.body.find("程序已重新启动") != std::string::npos, c.said == kStaleToken)
          << reply.body;
    }
  }
}

TEST_F(WebShellTest, TheConsoleAddressSetsTheCookieThatOpensThePages) {
  const auto file = dir_.path() / "console.url";
  EXPECT_EQ(read_file(file), shell_->console_url() + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::regex_match(shell_->console_url(),
                               std::regex(R"(http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{64})")));

  const auto exchange = get("/?token=" + token_, {{"Host", host()}});
  EXPECT_EQ(exchange.status, 303);
  EXPECT_EQ(exchange.header("Location"), "/index.html");
  // Named for the port; its value tells nothing of the token, and the same account is given
  // the same cookie again.
  const std::string set_cookie = exchange.header("Set-Cookie").value_or("(none)");
  EXPECT_TRUE(std::regex_match(set_cookie, std::regex(cookie_name() + "=[0-9a-f]{64}; HttpOnly; "
                                                                      "SameSite=Strict; Path=/")))
      << set_cookie;
  EXPECT_EQ(set_cookie.find(token_), std::string::npos) << set_cookie;
  EXPECT_EQ(set_cookie.substr(0, set_cookie.find(';')), cookie_);

  const auto localhost = "localhost:" + std::to_string(port());
  struct Case {
    const char* name;
    Headers headers;
  };
  const std::vector<Case> admitted = {
      {"cookie", with_cookie()},
      {"cookie among others",
       {{"Host", host()}, {"Cookie", "a=b; velkor_shell_1=00; " + cookie_ + "; c=d"}}},
      {"cookie after a wrong one of its name",
       {{"Host", host()}, {"Cookie", cookie_name() + "=00; " + cookie_}}},
      // What other servers of 127.0.0.1 may have set: beyond the 16 KiB of the other fields,
      // up to all a browser keeps for one host.
      {"cookie after 20 KiB of others", {{"Host", host()}, {"Cookie", other_cookies(5) + cookie_}}},
      {"cookie after 180 cookies of 4,000 bytes",
       {{"Host", host()}, {"Cookie", other_cookies(180) + cookie_}}},
      {"bearer", {{"Host", host()}, {"Authorization", "Bearer " + token_}}},
      {"localhost with its origin",
       {{"Host", localhost}, {"Origin", "http://" + localhost}, {"Cookie", cookie_}}},
  };
  for (const auto& c : admitted) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get("/index.html", c.headers).status, 200);
  }
  // With the cookie, the bare address leads to the console without a new cookie.
  const auto again = get("/", with_cookie());
  EXPECT_EQ(again.status, 303);
  EXPECT_FALSE(again.header("Set-Cookie").has_value());
}

// The browser sends the cookies of 127.0.0.1 to every port, to another account's server as
// well: the cookie it took from this account's console opens nothing on connections of another
// account, which gets a cookie of its own from the console address. A connection over an IPv6
// socket to 127.0.0.1 v4-mapped is its account's as an IPv4 one is.
TEST_F(WebShellTest, TheCookieHoldsOnlyOnConnectionsOfTheAccountThatOpenedTheAddress) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making a connection of another account (setfsuid) needs root";
  }
  constexpr uid_t kMine = 0;
  constexpr uid_t kOther = 65534;
  const auto others_connection = connection_of(kOther, port());
  const auto others = open_console_address(port(), token_, others_connection.get());
  ASSERT_TRUE(others) << "the console address set no cookie for the other account";
  ASSERT_NE(*others, cookie_) << "both accounts were given the same cookie";
  EXPECT_EQ(others->find(token_), std::string::npos) << *others;
  const auto mapped_connection = connection_of(kOther, port(), true);
  EXPECT_EQ(open_console_address(port(), token_, mapped_connection.get()), others)
      << "the other account over a v4-mapped connection was given another cookie";

  struct Case {
    const char* name;
    uid_t account;
    bool mapped;
    std::string cookie;
    int status;
  };
  const std::vector<Case> cases = {
      {"this account with its cookie", kMine, false, cookie_, 200},
      {"the other account with its own", kOther, false, *others, 200},
      {"the other account replaying this account's", kOther, false, cookie_, 401},
      {"this account with the other's", kMine, false, *others, 401},
      {"the other account, v4-mapped, with its own", kOther, true, *others, 200},
      {"the other account, v4-mapped, replaying this account's", kOther, true, cookie_, 401},
      {"this account, v4-mapped, with the other's", kMine, true, *others, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Headers headers = {{"Host", host()}, {"Origin", origin()}, {"Cookie", c.cookie}};
    const auto page = http_request(*connection_of(c.account, port(), c.mapped), "GET",
                                   "/index.html", {{"Host", host()}, {"Cookie", c.cookie}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, c.status) << page->body;
    const auto command = http_request(*connection_of(c.account, port(), c.mapped), "POST",
                                      "/__shell/invoke/echo", headers, R"({"a":1})");
    ASSERT_TRUE(command);
    EXPECT_EQ(command->status, c.status) << command->body;
    // Another account's cookie is said to be one another page may have set.
    if (c.status == 401) {
      EXPECT_NE(page->body.find(kWrongCookie), std::string::npos) << page->body;
    }
  }
}

// Two copies of the program on two ports, opened in one browser, which keeps one cookie per
// name and sends both to each port: each console is still open.
TEST_F(WebShellTest, TwoShellsOnTwoPortsKeepACookieEachInOneBrowser) {
  TempDir other_dir;
  auto context = build_shell_context();
  ASSERT_TRUE(context) << context.error();
  auto other =
      WebShell::start(runtime_.io(), std::move(*context),
                      WebShellOptions{.port = 0, .data_dir = other_dir.path(), .dispatch = {}});
  ASSERT_TRUE(other) << other.error();
  const std::string& other_url = (*other)->console_url();
  const auto other_cookie =
      open_console_address((*other)->port(), other_url.substr(other_url.find("token=") + 6));
  ASSERT_TRUE(other_cookie);

  std::map<std::string, std::string> jar;
  for (const auto& cookie : {cookie_, *other_cookie}) {
    jar[cookie.substr(0, cookie.find('='))] = cookie.substr(cookie.find('=') + 1);
  }
  std::string sent;
  for (const auto& [name, value] : jar) sent += (sent.empty() ? "" : "; ") + name + "=" + value;
  for (const auto shell_port : {port(), (*other)->port()}) {
    SCOPED_TRACE(shell_port);
    const auto reply =
        http_request(shell_port, "GET", "/index.html",
                     {{"Host", "127.0.0.1:" + std::to_string(shell_port)}, {"Cookie", sent}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << "with the cookies " << sent << ": " << reply->body;
  }
  (*other)->stop();
}

// What a browser says of a request's origin and use (Sec-Fetch-Site, Sec-Fetch-Dest): a page
// on another port of 127.0.0.1 is the same site, and its frames and media are sent with the
// cookie; answered with an event stream each, a few of them would take every connection the
// browser allows to the console's port. Such requests are refused and their connections
// closed, but for the console address opened as a top-level page; the stream is only for
// scripts.
TEST_F(WebShellTest, RefusesWhatPagesOfOtherSitesAskAndStreamsEventsOnlyToScripts) {
  struct Case {
    const char* name;
    std::string target;
    const char* site;  // nullptr: without the field, as a client that is not a browser
    const char* dest;
    int status;
  };
  const std::string address = "/?token=" + token_;
  const std::vector<Case> cases = {
      {"a frame of the stream in a page of another port", "/__shell/events", "same-site", "iframe",
       403},
      {"a video of the stream in a page of another port", "/__shell/events", "same-site", "video",
       403},
      {"a script of a page of another port", "/__shell/events", "same-site", "empty", 403},
      {"an image of another site", "/index.html", "cross-site", "image", 403},
      {"a frame of a page in a page of another port", "/index.html", "same-site", "iframe", 403},
      {"a page opened from another port", "/index.html", "same-site", "document", 403},
      {"the shell's script for a page of another port", "/__shell/bridge.js", "same-site", "script",
       403},
      {"a frame of the console address", address, "same-site", "iframe", 403},
      {"the console address opened from another port", address, "same-site", "document", 303},
      {"the console address opened from another site", address, "cross-site", "document", 303},
      {"the console address typed in", address, "none", "document", 303},
      {"a frame of the stream in the console's own page", "/__shell/events", "same-origin",
       "iframe", 403},
      {"the stream typed in", "/__shell/events", "none", "document", 403},
      {"the console's own EventSource", "/__shell/events", "same-origin", "empty", 200},
      {"the stream for a client that is not a browser", "/__shell/events", nullptr, nullptr, 200},
      {"a page typed in", "/index.html", "none", "document", 200},
      {"the console's own script", "/__shell/bridge.js", "same-origin", "script", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = with_cookie();
    if (c.site) headers.emplace_back("Sec-Fetch-Site", c.site);
    if (c.dest) headers.emplace_back("Sec-Fetch-Dest", c.dest);
    headers.emplace_back("Connection", "close");
    RawConnection connection(port());
    ASSERT_TRUE(connection.send(head("GET", c.target, headers)));
    ASSERT_TRUE(connection.read_until("\r\n\r\n")) << connection.received();
    const std::string status_line = connection.received().substr(0, 12);
    EXPECT_EQ(status_line, "HTTP/1.1 " + std::to_string(c.status)) << connection.received();
    if (c.status == 403) {
      EXPECT_TRUE(connection.read_to_end()) << "still open after\n" << connection.received();
    }
  }
}

TEST_F(WebShellTest, ServesEveryEmbeddedFileDecodedAndThePagesUnderThePolicyWithTheBridgeFirst) {
  const auto assets = embedded_assets();
  ASSERT_FALSE(assets.empty());
  std::vector<std::string> keys;
  for (const auto& asset : assets) {
    SCOPED_TRACE(std::string(asset.key));
    keys.emplace_back(asset.key);
    const auto reply = get(asset.key, with_cookie());
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), std::string(asset_content_type(asset.key)));
    EXPECT_FALSE(reply.has_header_starting("Access-Control-"));
    const std::string built = read_file(std::string(VELKOR_PAGES_DIR) + std::string(asset.key));
    if (asset.key.ends_with(".html")) {
      // Framed by nothing: a page of another local site could otherwise overlay the console.
      EXPECT_EQ(reply.header("Content-Security-Policy"),
                std::string(kContentSecurityPolicy) + "; frame-src " + origin() +
                    "/__shell/panel/; frame-ancestors 'none'");
      const auto head = reply.body.find("<head>");
      ASSERT_NE(head, std::string::npos) << reply.body;
      EXPECT_EQ(reply.body.find(kBridgeTag), head + 6) << reply.body;
      std::string without = reply.body;
      without.erase(head + 6, kBridgeTag.size());
      EXPECT_EQ(without, built);
    } else {
      EXPECT_FALSE(reply.header("Content-Security-Policy").has_value());
      EXPECT_EQ(reply.body, built);
    }
  }
  for (const char* page : {"/index.html", "/float.html"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), page), keys.end()) << page;
  }
  // Every file a page names is in the table, under a name with an 8-character hash.
  const std::regex named(R"((?:src|href)="(/[^"]+)\")");
  for (const char* page : {"/index.html", "/float.html"}) {
    const auto body = get(page, with_cookie()).body;
    for (std::sregex_iterator it(body.begin(), body.end(), named), end; it != end; ++it) {
      const std::string ref = (*it)[1];
      if (ref == "/__shell/bridge.js") continue;
      EXPECT_NE(std::find(keys.begin(), keys.end(), ref), keys.end()) << page << " names " << ref;
      EXPECT_TRUE(std::regex_match(ref, std::regex(R"(/assets/[a-z]+-[0-9a-f]{8}\.[a-z]+)")))
          << ref;
    }
  }

  const auto bridge = get("/__shell/bridge.js", with_cookie());
  EXPECT_EQ(bridge.status, 200);
  EXPECT_EQ(bridge.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(bridge.body.find("\"" + origin() + "\""), std::string::npos);
  EXPECT_NE(bridge.body.find("window.top !== window.self"), std::string::npos);

  for (const char* unknown : {"/nothing.html", "/assets/", "/assets/../index.html", "/index.html/",
                              "/__shell/nothing", "/INDEX.HTML"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(get(unknown, with_cookie()).status, 404);
  }
}

// `levels` nested containers: an object holding arrays.
std::string nested(std::size_t levels) {
  return R"({"a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST_F(WebShellTest, CarriesInvocationsToTheirCommandsAndTheAnswersBack) {
  struct Case {
    const char* command;
    std::string body;
    int status;
    json answer;
  };
  const std::vector<Case> cases = {
      {"echo", R"({"a":1,"b":["x"]})", 200, {{"ok", {{"a", 1}, {"b", {"x"}}}}}},
      {"echo", "", 200, {{"ok", json::object()}}},
      {"fail", "{}", 200, {{"err", "坏了"}}},
      {"later", "{}", 200, {{"ok", "late"}}},
      {"drop", "{}", 200, {{"err", "命令未作答"}}},
      {"nothing", "{}", 404, {{"err", "未知命令: nothing"}}},
      {"unhandled", "{}", 404, {{"err", "未知命令: unhandled"}}},
      {"echo", nested(128), 200, {{"ok", json::parse(nested(128))}}},
      {"echo", nested(129), 400, {{"err", "命令参数嵌套超过 128 层"}}},
      {"echo", "[1]", 400, {{"err", "命令参数必须是 JSON 对象"}}},
      {"echo", "{not json", 400, {{"err", "命令参数必须是 JSON 对象"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    const auto reply = invoke(c.command, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(reply.body, nullptr, false), c.answer) << reply.body;
  }

  // Without the token nothing reaches a command.
  const auto no_token = http_request(port(), "POST", "/__shell/invoke/fail",
                                     {{"Host", host()}, {"Origin", origin()}}, "{}");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);

  // The origin of every invocation is checked: one without an Origin is refused.
  auto headers = with_cookie();
  const auto no_origin = http_request(port(), "POST", "/__shell/invoke/echo", headers, "{}");
  ASSERT_TRUE(no_origin);
  EXPECT_EQ(no_origin->status, 403);
  EXPECT_EQ(get("/__shell/invoke/echo", with_cookie()).status, 405);
}

TEST_F(WebShellTest, ServesSettingsPanelsUnderTheirOwnPolicyUntilThePageForgetsThem) {
  auto from_page = with_cookie();
  from_page.emplace_back("Origin", origin());
  const std::string document = "<html><head></head><body><script>go()</script></body></html>";
  const auto handed = http_request(port(), "POST", "/__shell/panel", from_page, document);
  ASSERT_TRUE(handed);
  ASSERT_EQ(handed->status, 200) << handed->body;
  const std::string address = json::parse(handed->body).at("ok");
  EXPECT_TRUE(std::regex_match(address, std::regex("/__shell/panel/[0-9a-f]{64}"))) << address;

  // Served as given: no bridge, scripts only in a sandbox without same-origin access.
  const auto served = get(address, with_cookie());
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, document);
  EXPECT_EQ(served.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(served.header("Content-Security-Policy"), std::string(kPanelContentSecurityPolicy));
  EXPECT_TRUE(served.header("Content-Security-Policy")->starts_with("sandbox allow-scripts;"));

  // A panel's own requests carry the opaque origin "null": refused, like any foreign origin.
  auto from_panel = with_cookie();
  from_panel.emplace_back("Origin", "null");
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/__shell/panel"}, {"DELETE", address}, {"POST", "/__shell/invoke/echo"}}) {
    SCOPED_TRACE(method + " " + target);
    const auto refused = http_request(port(), method, target, from_panel, "{}");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
  }
  // Handing over and forgetting need the page's origin; without the token nothing is served.
  EXPECT_EQ(http_request(port(), "POST", "/__shell/panel", with_cookie(), document)->status, 403);
  EXPECT_EQ(http_request(port(), "DELETE", address, with_cookie())->status, 403);
  EXPECT_EQ(get(address, {{"Host", host()}}).status, 401);
  EXPECT_EQ(get("/__shell/panel/" + std::string(64, '0'), with_cookie()).status, 404);
  EXPECT_EQ(get("/__shell/panel", with_cookie()).status, 405);

  const auto forgotten = http_request(port(), "DELETE", address, from_page);
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(forgotten->status, 204);
  EXPECT_EQ(get(address, with_cookie()).status, 404);

  // A document as large as the panel loader allows, with the bridge added, is taken.
  const std::string large(kMaxInvocationBody + 4096, 'x');
  const auto taken = http_request(port(), "POST", "/__shell/panel", from_page, large);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 200);

  // Only the latest four are kept.
  std::vector<std::string> addresses;
  for (int i = 0; i < 5; ++i) {
    const auto reply = http_request(port(), "POST", "/__shell/panel", from_page, document);
    addresses.push_back(json::parse(reply->body).at("ok"));
  }
  EXPECT_EQ(get(addresses[0], with_cookie()).status, 404);
  for (int i = 1; i < 5; ++i) EXPECT_EQ(get(addresses[i], with_cookie()).status, 200) << i;
}

TEST_F(WebShellTest, TakesABodyOfEightMebibytesAndRefusesALargerOne) {
  const std::string envelope = R"({"x":""})";
  const std::string exact =
      R"({"x":")" + std::string(kMaxInvocationBody - envelope.size(), 'a') + R"("})";
  ASSERT_EQ(exact.size(), kMaxInvocationBody);
  const auto taken = invoke("length", exact);
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(json::parse(taken.body, nullptr, false),
            json({{"ok", kMaxInvocationBody - envelope.size()}}));

  const std::string head = "POST /__shell/invoke/length HTTP/1.1\r\nHost: " + host() +
                           "\r\nOrigin: " + origin() + "\r\nCookie: " + cookie_ + "\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"announced length",
       head + "Content-Length: " + std::to_string(kMaxInvocationBody + 1) + "\r\n\r\n{\"x\":"},
      {"chunks", head + "Transfer-Encoding: chunked\r\n\r\n800001\r\n{\"x\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port());
    ASSERT_TRUE(connection.send(c.request));
    connection.read_to_end();
    const auto reply = test::parse_reply(connection.received());
    ASSERT_TRUE(reply) << connection.received();
    EXPECT_EQ(reply->status, 413);
  }
}

// Everything short of the body decides a request's answer, and the answer comes before the
// client has sent one byte of the body it announced: requests without the token cost the shell
// their headers and nothing more. A request that shows no token, or is refused without one,
// ends its connection though it asked to keep it.
TEST_F(WebShellTest, AnswersOnTheHeaderBeforeAnyBodyByteAndClosesWithoutTheToken) {
  WebShellLimits limits;
  limits.max_unauthenticated_per_account = 128;  // the hundred below are all heard
  ASSERT_NO_FATAL_FAILURE(start(limits));
  const auto plus = [](Headers headers, std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
  };
  const Headers none = {{"Host", host()}, {"Origin", origin()}};
  const std::string announced = std::to_string(kMaxInvocationBody);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    Headers headers;  // Content-Length added when `length` is not empty
    std::string length;
    int status;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"no token", "POST", "/__shell/invoke/echo", none, announced, 401, "需要访问令牌"},
      {"an earlier run's cookie", "POST", "/__shell/invoke/echo",
       plus(none, "Cookie", cookie_name() + "=" + std::string(64, '0')), announced, 401,
       std::string(kWrongCookie)},
      {"a page without the token",
       "GET",
       "/index.html",
       {{"Host", host()}},
       "",
       401,
       "需要访问令牌"},
      {"a foreign origin", "POST", "/__shell/invoke/echo",
       plus(with_cookie(), "Origin", "http://evil.example"), announced, 403, "来源不被接受"},
      {"no origin", "POST", "/__shell/invoke/echo", with_cookie(), announced, 403, "调用缺少来源"},
      {"an unknown command", "POST", "/__shell/invoke/nothing", from_page(), announced, 404,
       "未知命令: nothing"},
      {"a page, which takes no body", "POST", "/index.html", from_page(), announced, 405, ""},
      {"an unknown path", "PUT", "/nothing", from_page(), announced, 404, ""},
      {"more than the limit", "POST", "/__shell/invoke/echo", from_page(),
       std::to_string(kMaxInvocationBody + 1), 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto headers = c.length.empty() ? c.headers : plus(c.headers, "Content-Length", c.length);
    RawConnection connection(port());
    ASSERT_TRUE(connection.send(head(c.method, c.target, headers)));
    EXPECT_TRUE(connection.read_to_end()) << "still open after\n" << connection.received();
    const auto reply = test::parse_reply(connection.received());
    ASSERT_TRUE(reply) << connection.received();
    EXPECT_EQ(reply->status, c.status) << reply->body;
    EXPECT_NE(reply->body.find(c.said), std::string::npos) << reply->body;
  }

  // Many at once, none of which ever sends its body.
  std::vector<std::unique_ptr<RawConnection>> announcing;
  for (int i = 0; i < 100; ++i) {
    announcing.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(announcing.back()->send(
        head("POST", "/__shell/invoke/echo", plus(none, "Content-Length", announced))));
  }
  for (auto& connection : announcing) {
    EXPECT_TRUE(connection->read_to_end()) << connection->received();
    EXPECT_TRUE(connection->received().starts_with("HTTP/1.1 401 ")) << connection->received();
  }
}

// Fields that decide where a request goes or how long it is must say it once and plainly;
// an oversized header or malformed framing gets its status before the connection closes.
TEST_F(WebShellTest, RefusesAmbiguousFramingAndOversizedHeadersWithAStatusBeforeClosing) {
  const std::string cookie = "Cookie: " + cookie_ + "\r\n";
  const std::string invoke = "POST /__shell/invoke/echo HTTP/1.1\r\nHost: " + host() +
                             "\r\nOrigin: " + origin() + "\r\n" + cookie;
  const std::string page = "GET /index.html HTTP/1.1\r\n" + cookie;
  const std::string chunks = "2\r\n{}\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"chunked, as it should be",
       invoke + "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 200},
      {"two Host fields", page + "Host: " + host() + "\r\nHost: evil.example\r\n\r\n", 400},
      {"two Host fields, the good one last",
       page + "Host: evil.example\r\nHost: " + host() + "\r\n\r\n", 400},
      {"two Origin fields", invoke + "Origin: http://evil.example\r\nContent-Length: 2\r\n\r\n{}",
       400},
      {"a coding after chunked", invoke + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunks,
       400},
      {"an unknown coding", invoke + "Transfer-Encoding: xchunked\r\n\r\n" + chunks, 400},
      {"chunked twice",
       invoke + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 400},
      {"chunked beside a length",
       invoke + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks, 400},
      {"an identity coding beside a length",
       invoke + "Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"a malformed chunk", invoke + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       400},
      {"a malformed request line", "GET\r\n\r\n", 400},
      {"a header of 32 KiB",
       page + "Host: " + host() + "\r\nX-Filler: " + std::string(32 * 1024, 'a') + "\r\n\r\n", 431},
      {"more cookies than a browser keeps for one host",
       page + "Host: " + host() + "\r\nCookie: " + other_cookies(280) + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(port());
    ASSERT_TRUE(connection.send(c.request));
    EXPECT_TRUE(connection.read_to_end()) << "still open after\n" << connection.received();
    const auto reply = test::parse_reply(connection.received());
    ASSERT_TRUE(reply) << connection.received();
    EXPECT_EQ(reply->status, c.status) << reply->body;
  }
}

// Connections that never show the token (idle, or trickling a header) cannot keep a page out:
// beyond their cap the oldest of them is closed, and a page's request gets in. Connections that
// showed it have a cap of their own.
TEST_F(WebShellTest, ConnectionsWithoutTheTokenCannotKeepAPageOut) {
  WebShellLimits limits;
  limits.max_unauthenticated_per_account = 4;
  limits.max_authenticated_connections = 2;
  ASSERT_NO_FATAL_FAILURE(start(limits));
  velkor::test::LogCapture logs(log::Level::kWarn);

  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
    if (i % 2 == 1) {
      ASSERT_TRUE(held.back()->send("GET /index.html HTTP/1.1\r\nHo"));
    }
  }
  EXPECT_EQ(get("/index.html", with_cookie()).status, 200);
  for (int i = 0; i < 36; ++i) {
    EXPECT_TRUE(held[i]->read_to_end()) << "connection " << i << " is still open";
    EXPECT_EQ(held[i]->received(), "") << i;
  }
  const auto dropped = logs.with_message(kClosedToMakeRoom);
  ASSERT_FALSE(dropped.empty());
  EXPECT_LE(dropped.size(), 2u) << "one line per minute at most";
  ASSERT_EQ(dropped[0].fields.size(), 2u);
  EXPECT_EQ(dropped[0].fields[0].name, "count");
  EXPECT_EQ(dropped[0].fields[1].name, "uid");
  EXPECT_EQ(dropped[0].fields[1].value.to_string(), std::to_string(::geteuid()));

  // Two pages keep their connections; a third connection showing the token is refused. The
  // request above showed the token too, and the shell may let go of its connection a moment
  // after the reply has been read: a page refused meanwhile tries again.
  std::vector<std::unique_ptr<RawConnection>> pages;
  for (int i = 0; i < 2; ++i) {
    std::string last_reply;
    ASSERT_TRUE(velkor::test::eventually([&] {
      auto page = std::make_unique<RawConnection>(port());
      if (!page->send(head("GET", "/__shell/bridge.js", with_cookie()))) return false;
      const bool served = page->read_until("__VELKOR_SHELL__");
      last_reply = page->received();
      if (served) pages.push_back(std::move(page));
      return served;
    })) << "page "
        << i << " never got in; last reply:\n"
        << last_reply;
  }
  const auto refused = get("/__shell/bridge.js", with_cookie());
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(logs.with_message("控制台已认证的连接已达上限，已拒绝连接").size(), 1u);
  pages.pop_back();
  EXPECT_TRUE(velkor::test::eventually([&] {
    const auto reply = http_request(port(), "GET", "/__shell/bridge.js", with_cookie());
    return reply && reply->status == 200;
  })) << "a page is still refused after another went";
}

// Another account connecting in a loop without the token (the churning process, run under
// another user id) closes only its own connections: a page's, which wait a moment after
// connecting before they ask (as a browser's preconnected sockets and parallel requests do), are
// all answered.
TEST_F(WebShellTest, AnotherAccountConnectingInALoopClosesNoneOfAPagesConnections) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "running a process under another account (setpriv) needs root";
  }
  std::optional<std::filesystem::path> setpriv;
  for (const char* candidate : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (::access(candidate, X_OK) == 0) {
      setpriv = candidate;
      break;
    }
  }
  if (!setpriv) GTEST_SKIP() << "setpriv (util-linux) is not installed";
  // The other account runs a copy of the churning program from a folder open to it.
  TempDir open_folder;
  const auto churn = open_folder.path() / "churn";
  std::filesystem::copy_file(VELKOR_CONNECTION_CHURN, churn);
  std::filesystem::permissions(open_folder.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(churn, std::filesystem::perms(0755));
  const std::string other_uid = "65534";
  const auto said = dir_.path() / "churn.out";

  velkor::test::LogCapture logs(log::Level::kWarn);
  velkor::test::Child other(
      *setpriv, said,
      {.args = {"--reuid=" + other_uid, "--regid=" + other_uid, "--clear-groups", churn.string(),
                std::to_string(port()), "120"}});
  ASSERT_TRUE(other.started());
  // It churns once the shell closes its connections to make room.
  const auto closing_the_others = [&] {
    for (const auto& line : logs.with_message(kClosedToMakeRoom)) {
      if (line.fields.size() == 2 && line.fields[1].value.to_string() == other_uid) return true;
    }
    return false;
  };
  ASSERT_TRUE(velkor::test::eventually(closing_the_others))
      << "no connection of account " << other_uid << " was closed; it said:\n"
      << read_file(said);

  constexpr int kTries = 10;
  constexpr int kSockets = 4;
  auto headers = with_cookie();
  headers.emplace_back("Connection", "close");
  const std::string request = head("GET", "/__shell/bridge.js", headers);
  int served = 0;
  std::string failures;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::vector<std::unique_ptr<RawConnection>> sockets;
    for (int i = 0; i < kSockets; ++i) sockets.push_back(std::make_unique<RawConnection>(port()));
    // The moment a browser's socket waits for its request: the other account's connections
    // keep coming meanwhile. (It paces the scenario; nothing is measured against it.)
    std::this_thread::sleep_for(50ms);
    bool all = true;
    for (int i = 0; i < kSockets; ++i) {
      auto& socket = *sockets[i];
      const bool sent = socket.send(request);
      const bool ended = sent && socket.read_to_end(std::chrono::seconds(10));
      if (!ended || !socket.received().starts_with("HTTP/1.1 200 ")) {
        all = false;
        failures += "try " + std::to_string(attempt) + ", socket " + std::to_string(i) + ": " +
                    (!sent    ? "closed before its request"
                     : !ended ? "no answer within 10 s"
                              : "\"" + socket.received().substr(0, 40) + "\"") +
                    "\n";
      }
    }
    if (all) ++served;
  }
  EXPECT_TRUE(other.running()) << "the other account stopped connecting early; it said:\n"
                               << read_file(said);
  EXPECT_GE(served, 9) << "all " << kSockets << " sockets served in " << served << " of " << kTries
                       << " tries:\n"
                       << failures;
}

// Connections held from `uids` user ids from `first` on, one each, by a thread of this process
// that opens each socket under that id as its file system user id (the kernel takes a socket's
// owner from it; it needs root), as an account's containers would from its subordinate ids. A
// connection the server closes is opened again, at most 20 every 10 ms. It ends when destroyed,
// or after a minute.
class SubordinateFlood {
 public:
  SubordinateFlood(std::uint16_t port, Account first, std::size_t uids)
      : port_(port), first_(first), uids_(uids), thread_([this] { run(); }) {}
  ~SubordinateFlood() {
    stop_ = true;
    thread_.join();
  }
  SubordinateFlood(const SubordinateFlood&) = delete;
  SubordinateFlood& operator=(const SubordinateFlood&) = delete;

  // How many of the user ids have had a connection so far.
  std::size_t connected() const { return connected_.load(); }
  // The first user id the thread could not take, if one.
  std::optional<Account> refused() const {
    const Account uid = refused_.load();
    return uid == kUnknownAccount ? std::nullopt : std::optional(uid);
  }

 private:
  void run() {
    std::vector<int> held(uids_, -1);
    std::vector<bool> ever(uids_, false);
    std::size_t next = 0;
    const auto end = std::chrono::steady_clock::now() + 1min;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      const auto round_end = std::chrono::steady_clock::now() + 10ms;
      int opened = 0;
      for (std::size_t looked = 0; looked < uids_ && opened < 20;
           ++looked, next = (next + 1) % uids_) {
        if (held[next] >= 0) continue;
        ++opened;
        held[next] = open_as(first_ + static_cast<Account>(next));
        if (held[next] >= 0 && !ever[next]) {
          ever[next] = true;
          ++connected_;
        }
      }
      // Until the round ends, the connections the server closed are let go.
      std::vector<pollfd> polled;
      std::vector<std::size_t> index;
      for (std::size_t i = 0; i < uids_; ++i) {
        if (held[i] < 0) continue;
        polled.push_back({held[i], POLLIN, 0});
        index.push_back(i);
      }
      for (auto now = std::chrono::steady_clock::now(); now < round_end;
           now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(round_end - now);
        if (::poll(polled.data(), polled.size(), static_cast<int>(left.count())) <= 0) continue;
        for (std::size_t i = 0; i < polled.size(); ++i) {
          if (polled[i].fd < 0 || polled[i].revents == 0) continue;
          char byte[512];
          const auto n = ::recv(polled[i].fd, byte, sizeof byte, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(polled[i].fd);
            held[index[i]] = -1;
            polled[i].fd = -1;
          }
        }
      }
    }
    for (const int fd : held) {
      if (fd >= 0) ::close(fd);
    }
  }

  // A socket of `uid`, connected to the server; -1 when it could not be.
  int open_as(Account uid) {
    const auto made = socket_as(uid);
    if (!made) {
      Account none = kUnknownAccount;
      refused_.compare_exchange_strong(none, uid);
      return -1;
    }
    const int fd = *made;
    if (fd < 0) return -1;
    const timeval limit{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  const std::uint16_t port_;
  const Account first_;
  const std::size_t uids_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connected_{0};
  std::atomic<Account> refused_{kUnknownAccount};
  std::thread thread_;  // last: it starts once the rest is ready
};

// Connections from 600 user ids at once take no place of the operator's browser, which loads the
// console (the page and every file it names, over a connection each, at once) as often as it
// tries: when the ids are of another account's subordinate range (as its containers' would be),
// they count as that account, which the lines about closed connections name; when no range names
// them, each is an account, and the browser's account, once it has shown the token, is never
// closed for them even when it is neither the program's nor root.
TEST_F(WebShellTest, AFloodFromManyUserIdsLeavesTheOperatorsBrowserItsPlaces) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "opening sockets under other user ids (setfsuid) needs root";
  }
  constexpr Account kOther = 30000;
  constexpr Account kFirst = 40000;
  constexpr std::size_t kIds = 600;
  struct Case {
    const char* name;
    std::string subordinate_ids;
    Account browser;
  };
  const std::vector<Case> cases = {
      {"the ids of another account's range, the browser the program's account",
       std::to_string(kOther) + ":" + std::to_string(kFirst) + ":65536\n", ::geteuid()},
      {"ids no range names, the browser an account of its own", "", 65534},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto subuid = dir_.path() / "subuid";
    velkor::test::write_file(subuid, c.subordinate_ids);
    ASSERT_NO_FATAL_FAILURE(start({}, subuid));
    const auto cookie =
        open_console_address(port(), token_, connection_of(c.browser, port()).get());
    ASSERT_TRUE(cookie) << "the console address set no cookie for account " << c.browser;
    Headers headers = {{"Host", host()}, {"Cookie", *cookie}};

    std::vector<std::string> paths = {"/index.html"};
    const auto page =
        http_request(*connection_of(c.browser, port()), "GET", "/index.html", headers);
    ASSERT_TRUE(page && page->status == 200) << (page ? page->body : "no answer");
    const std::regex named(R"((?:src|href)="(/[^"]+)\")");
    for (std::sregex_iterator it(page->body.begin(), page->body.end(), named), end; it != end;
         ++it) {
      paths.push_back((*it)[1]);
    }
    ASSERT_GT(paths.size(), 2u) << "the page names no files:\n" << page->body;

    velkor::test::LogCapture logs(log::Level::kWarn);
    SubordinateFlood flood(port(), kFirst, kIds);
    ASSERT_TRUE(velkor::test::eventually([&] {
      return flood.connected() == kIds || flood.refused();
    })) << "only "
        << flood.connected() << " of the " << kIds << " user ids got a connection";
    ASSERT_FALSE(flood.refused()) << "could not open a socket as user id " << *flood.refused();

    constexpr int kLoads = 10;
    headers.emplace_back("Connection", "close");
    int loaded = 0;
    std::string failures;
    for (int load = 0; load < kLoads; ++load) {
      std::vector<std::unique_ptr<RawConnection>> sockets;
      for (std::size_t i = 0; i < paths.size(); ++i) {
        sockets.push_back(connection_of(c.browser, port()));
      }
      bool all = true;
      for (std::size_t i = 0; i < paths.size(); ++i) {
        auto& socket = *sockets[i];
        const bool sent = socket.send(head("GET", paths[i], headers));
        const bool ended = sent && socket.read_to_end(std::chrono::seconds(10));
        if (!ended || !socket.received().starts_with("HTTP/1.1 200 ")) {
          all = false;
          failures +=
              "load " + std::to_string(load) + ", " + paths[i] + ": " +
              (!sent                       ? "closed before its request"
               : !ended                    ? "no answer within 10 s"
               : socket.received().empty() ? "closed without an answer"
                                           : "\"" + socket.received().substr(0, 40) + "\"") +
              "\n";
        }
      }
      if (all) ++loaded;
    }
    EXPECT_GE(loaded, 9) << "the page and its " << paths.size() - 1 << " files loaded " << loaded
                         << " of " << kLoads << " times:\n"
                         << failures;

    const auto closed = logs.with_message(kClosedToMakeRoom);
    ASSERT_FALSE(closed.empty()) << "no connection of the flood was closed";
    for (const auto& line : closed) {
      ASSERT_EQ(line.fields.size(), 2u);
      const std::string named_accounts = line.fields[1].value.to_string();
      if (c.subordinate_ids.empty()) {
        EXPECT_EQ(("," + named_accounts + ",").find("," + std::to_string(c.browser) + ","),
                  std::string::npos)
            << "closed connections of the browser's account: " << named_accounts;
      } else {
        EXPECT_EQ(named_accounts, std::to_string(kOther))
            << "closed connections of other accounts than the one that owns the ids";
      }
    }
  }
}

TEST_F(WebShellTest, AConnectionThatSendsNoCompleteHeaderInTimeIsClosed) {
  WebShellLimits limits;
  limits.header_deadline = std::chrono::seconds(2);
  ASSERT_NO_FATAL_FAILURE(start(limits));
  RawConnection idle(port());
  RawConnection trickling(port());
  ASSERT_TRUE(trickling.send("GET /index.html HTTP/1.1\r\nHost: " + host() + "\r\n"));
  EXPECT_TRUE(idle.read_to_end()) << "the idle connection is still open";
  EXPECT_TRUE(trickling.read_to_end()) << "the trickling connection is still open";
  EXPECT_EQ(idle.received() + trickling.received(), "");
}

// The bodies held at once across all connections are bounded: a body that does not fit is
// refused on its header, and the room comes back once a body has been answered.
TEST_F(WebShellTest, BoundsTheBodiesInFlightAcrossConnections) {
  WebShellLimits limits;
  limits.bodies_in_flight = 6 * 1024 * 1024;
  ASSERT_NO_FATAL_FAILURE(start(limits));
  const std::string body = R"({"x":")" + std::string(4 * 1024 * 1024, 'a') + R"("})";
  const std::string start_of_body = body.substr(0, 1024);
  auto headers = from_page();
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  headers.emplace_back("Connection", "close");
  const std::string request = head("POST", "/__shell/invoke/length", headers);

  std::array<RawConnection, 2> both;
  for (auto& connection : both) {
    ASSERT_TRUE(connection.connect(port()));
    ASSERT_TRUE(connection.send(request + start_of_body));
  }
  // One of the two is refused at once; the other waits for the rest of its body.
  std::optional<std::size_t> refused;
  ASSERT_TRUE(velkor::test::eventually([&] {
    for (std::size_t i = 0; i < both.size() && !refused; ++i) {
      if (both[i].read_until("\r\n\r\n", std::chrono::milliseconds(50))) refused = i;
    }
    return refused.has_value();
  })) << "neither was answered";
  EXPECT_TRUE(both[*refused].received().starts_with("HTTP/1.1 503 ")) << both[*refused].received();
  RawConnection& taken = both[1 - *refused];
  EXPECT_EQ(taken.received(), "");
  ASSERT_TRUE(taken.send(std::string_view(body).substr(start_of_body.size())));
  ASSERT_TRUE(taken.read_to_end());
  const auto answered = test::parse_reply(taken.received());
  ASSERT_TRUE(answered) << taken.received();
  EXPECT_EQ(json::parse(answered->body, nullptr, false), json({{"ok", body.size() - 8}}));

  const auto again = invoke("length", body);
  EXPECT_EQ(again.status, 200) << again.body;
}

// An accept that fails for want of descriptors is said as such (once, not at every retry), and
// the connection waiting is taken once descriptors are free again.
TEST_F(WebShellTest, SaysWhenItCannotAcceptForWantOfDescriptorsAndAcceptsAfterwards) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime opens descriptors of its own to check an object's type, and reads
  // finding none as a fault of the program.
  GTEST_SKIP() << "not under the sanitizers: they need descriptors of their own";
#endif
  velkor::test::LogCapture logs(log::Level::kWarn);
  RawConnection waiting;
  {
    velkor::test::DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.active());
    ASSERT_TRUE(waiting.connect(port()));
    ASSERT_TRUE(velkor::test::eventually(
        [&] { return !logs.with_message("控制台无法接受新连接").empty(); }));
  }
  const auto warned = logs.with_message("控制台无法接受新连接");
  ASSERT_EQ(warned.size(), 1u);
  ASSERT_EQ(warned[0].fields.size(), 2u);
  EXPECT_EQ(warned[0].fields[1].value.text(), "本进程的文件描述符已用尽（EMFILE）");

  auto headers = with_cookie();
  headers.emplace_back("Connection", "close");
  ASSERT_TRUE(waiting.send(head("GET", "/__shell/bridge.js", headers)));
  ASSERT_TRUE(waiting.read_to_end());
  EXPECT_TRUE(waiting.received().starts_with("HTTP/1.1 200 ")) << waiting.received();
}

TEST_F(WebShellTest, StreamsEveryEventToEveryListener) {
  auto first = listen();
  auto second = listen();
  EXPECT_NE(first->received().find("Content-Type: text/event-stream"), std::string::npos);

  shell_->emit("fw-ready", nullptr);
  shell_->emit("panel-log", R"({"level":"INFO","line":"第一行"})");
  const std::string ready = "event: fw-ready\ndata: null\n\n";
  const std::string log_line =
      "event: panel-log\ndata: \"{\\\"level\\\":\\\"INFO\\\",\\\"line\\\":\\\"第一行\\\"}\"\n\n";
  for (auto* listener : {first.get(), second.get()}) {
    EXPECT_TRUE(listener->read_until(log_line)) << listener->received();
    EXPECT_LT(listener->received().find(ready), listener->received().find(log_line));
  }
  // Event names that would break the stream's lines are not sent.
  shell_->emit("bad\nname", 1);
  shell_->emit("apps-ready", nullptr);
  EXPECT_TRUE(first->read_until("event: apps-ready\n"));
  EXPECT_EQ(first->received().find("bad"), std::string::npos);
}

// A stream whose browser went away gives its place among the connections that showed the token
// back at once, not at the next event or keep-alive line (15 s later): a page that reconnects
// quickly gets in again and again.
TEST_F(WebShellTest, AStreamWhoseBrowserWentAwayGivesItsPlaceBackAtOnce) {
  WebShellLimits limits;
  limits.max_authenticated_connections = 4;
  ASSERT_NO_FATAL_FAILURE(start(limits));
  const std::string request = head("GET", "/__shell/events", with_cookie());
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 4; ++i) {
      std::string last_reply;
      // Well short of the keep-alive period, which would free the places as well.
      const bool opened = velkor::test::eventually(
          [&] {
            auto stream = std::make_unique<RawConnection>(port());
            if (!stream->send(request)) return false;
            const bool open = stream->read_until("retry: 2000", std::chrono::seconds(5));
            last_reply = stream->received();
            if (open) streams.push_back(std::move(stream));
            return open;
          },
          std::chrono::seconds(8));
      ASSERT_TRUE(opened) << "round " << round << ": stream " << i
                          << " not let in within 8 s; last reply:\n"
                          << last_reply;
    }
    streams.clear();  // the browser goes away
  }
}

TEST_F(WebShellTest, AListenerThatComesAfterStartUpEndedLearnsHowItEnded) {
  shell_->emit("panel-log", "earlier line");
  shell_->emit("fw-error", "存储打开失败: 磁盘已满");
  auto late = listen();
  EXPECT_TRUE(late->read_until("event: fw-error\ndata: \"存储打开失败: 磁盘已满\"\n\n"))
      << late->received();
  EXPECT_EQ(late->received().find("earlier line"), std::string::npos);
}

TEST_F(WebShellTest, APortInUseIsAnErrorThatSaysSo) {
  auto context = build_shell_context();
  ASSERT_TRUE(context);
  auto second =
      WebShell::start(runtime_.io(), std::move(*context),
                      WebShellOptions{.port = port(), .data_dir = dir_.path(), .dispatch = {}});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("已被占用"), std::string::npos) << second.error();
  EXPECT_NE(second.error().find(std::to_string(port())), std::string::npos) << second.error();
  // The running shell's address is left as it was.
  EXPECT_EQ(read_file(dir_.path() / "console.url"), shell_->console_url() + "\n");
}

// A command whose answer is still held when the program ends (in a task that waits on the
// runtime) lets go of it as the runtime sweeps its tasks away. The request that waited for the
// answer has been swept away before it: the answer now goes nowhere, where it went into that
// request's abandoned channel and crashed the exit.
TEST(WebShellExit, AnAnswerStillHeldWhenTheRuntimeGoesIsDroppedWithIt) {
  TempDir dir;
  std::atomic<bool> parked{false};
  {
    Runtime runtime{2, 1};
    auto& io = runtime.io();
    auto park = [&io, &parked](CommandInvocation invocation) {
      auto due = std::make_shared<boost::asio::steady_timer>(io, std::chrono::hours(1));
      due->async_wait([due, answer = std::move(invocation.answer)](auto) {});
      parked = true;
      return true;
    };
    auto context = build_shell_context();
    ASSERT_TRUE(context) << context.error();
    auto started = WebShell::start(
        io, std::move(*context),
        WebShellOptions{.port = 0, .data_dir = dir.path(), .dispatch = park, .commands = {"park"}});
    ASSERT_TRUE(started) << started.error();
    const auto shell = *started;
    const std::string url = shell->console_url();
    const std::string token = url.substr(url.find("token=") + 6);
    const std::string host = "127.0.0.1:" + std::to_string(shell->port());
    RawConnection request(shell->port());
    ASSERT_TRUE(request.send("POST /__shell/invoke/park HTTP/1.1\r\nHost: " + host +
                             "\r\nAuthorization: Bearer " + token + "\r\nOrigin: http://" + host +
                             "\r\nContent-Length: 2\r\n\r\n{}"));
    ASSERT_TRUE(test::eventually([&] { return parked.load(); }));
  }  // the runtime goes, with the request and the task that holds its answer
  SUCCEED() << "the runtime went without a crash";
}

TEST(WebPort, ComesFromTheVariableThenTheSettingThenTheDefault) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> setting;
    std::optional<std::uint16_t> port;  // none: an error
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 17880},  {"18000", "19000", 18000},
      {std::nullopt, "19000", 19000},       {"0", std::nullopt, 0},
      {"65535", std::nullopt, 65535},       {"65536", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},   {"+80", std::nullopt, std::nullopt},
      {" 80", std::nullopt, std::nullopt},  {"", "80", std::nullopt},
      {std::nullopt, "http", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)") + " / " + c.setting.value_or("(unset)"));
    const auto port = resolve_web_port(c.variable, c.setting);
    if (c.port) {
      ASSERT_TRUE(port) << port.error();
      EXPECT_EQ(*port, *c.port);
    } else {
      ASSERT_FALSE(port);
      // A bad stored setting is named as the value's source; the variable is what replaces it.
      EXPECT_NE(port.error().find("VELKOR_WEB_PORT"), std::string::npos) << port.error();
      if (!c.variable) {
        EXPECT_NE(port.error().find("ui.web_port"), std::string::npos) << port.error();
      }
    }
  }
}

TEST(ShellChoice, FollowsTheCommandLineThenTheDisplay) {
  struct Case {
    std::vector<std::string_view> args;
    bool built;
    bool display;
    std::optional<ShellKind> kind;
    int exit_code;  // when refused
  };
  const std::vector<Case> cases = {
      {{}, false, true, ShellKind::kWeb, 0},
      {{}, false, false, ShellKind::kWeb, 0},
      {{}, true, true, ShellKind::kDesktop, 0},
      {{}, true, false, ShellKind::kWeb, 0},
      {{"--shell", "none"}, false, true, ShellKind::kNone, 0},
      {{"--shell=web"}, true, true, ShellKind::kWeb, 0},
      {{"--shell", "desktop"}, true, false, std::nullopt, 1},
      {{"--shell=desktop"}, true, true, ShellKind::kDesktop, 0},
      {{"--shell", "desktop"}, false, true, std::nullopt, 1},
      {{"--shell"}, false, false, std::nullopt, 2},
      {{"--shell", "tty"}, false, false, std::nullopt, 2},
      {{"--shell", "web", "--shell", "none"}, false, false, std::nullopt, 2},
      {{"--verbose"}, false, false, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    std::string line;
    for (auto a : c.args) line += std::string(a) + " ";
    SCOPED_TRACE(line + (c.built ? "built " : "") + (c.display ? "display" : ""));
    const auto kind = choose_shell(c.args, c.built, c.display);
    if (c.kind) {
      ASSERT_TRUE(kind) << kind.error().text;
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind);
      EXPECT_EQ(kind.error().exit_code, c.exit_code);
      EXPECT_NE(kind.error().text.find(c.exit_code == 1 ? "--shell web" : "用法"),
                std::string::npos);
    }
  }
}

TEST(ShellContext, CarriesTheVersionThePolicyTheIconAndThePages) {
  const auto context = build_shell_context();
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->product_name, "VelkorBot");
  EXPECT_EQ(context->version.text(), "1.0.4");
  EXPECT_EQ(context->default_icon.width, 32u);
  EXPECT_EQ(context->default_icon.rgba.size(), 4096u);
  // Inline styles would need 'unsafe-inline', which a nonce beside it switches off: the
  // policy has neither, and allows no inline script.
  for (const char* absent : {"unsafe-inline", "nonce-", "unsafe-eval"}) {
    EXPECT_EQ(context->content_security_policy.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(context->find_asset("/index.html"), nullptr);
  EXPECT_NE(context->find_asset("/float.html"), nullptr);
  EXPECT_EQ(context->find_asset("/missing"), nullptr);
  for (const char* granted :
       {"window:set_position", "window:start_dragging", "window:close", "window:toggle_maximize",
        "app:version", "opener:open_url", "dialog:open"}) {
    EXPECT_NE(
        std::find(context->window_permissions.begin(), context->window_permissions.end(), granted),
        context->window_permissions.end())
        << granted;
  }
}

TEST(SemanticVersion, ReadsMajorMinorPatchAndTheOptionalParts) {
  struct Case {
    const char* text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"1.0.4", true},  {"0.0.0", true},    {"10.20.30-rc.1+build.5", true},
      {"1.0", false},   {"1.0.4.1", false}, {"01.0.4", false},
      {"1.0.x", false}, {"1.0.4-", false},  {"1.0.4+", false},
      {"", false},      {"1..4", false},    {"1.0.4-a..b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto version = parse_semantic_version(c.text);
    ASSERT_EQ(version.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(version->text(), c.text);
    }
  }
  const auto full = parse_semantic_version("10.20.30-rc.1+build.5");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->major, 10u);
  EXPECT_EQ(full->minor, 20u);
  EXPECT_EQ(full->patch, 30u);
  EXPECT_EQ(full->pre_release, "rc.1");
  EXPECT_EQ(full->build, "build.5");
}

}  // namespace
}  // namespace velkor::console
