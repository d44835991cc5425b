// The console served to a browser on this machine: the shell of a process without a desktop.
// It serves the embedded pages on 127.0.0.1 under the content security policy, gives the pages
// the shell's global object, carries their native command invocations to the dispatcher and
// streams the framework's events to them. What it promises (tests, scripts and users rely on it):
//
// - It listens on 127.0.0.1, and on [::1] at the same port where the machine has IPv6 loopback
//   (web_listeners.h), on the port it is given (0 picks one free on both). A port in use on
//   either is an error of start(), never a silent fallback. Listening sockets an online update's
//   restart kept open are adopted, so the port stays held from one process to the next.
// - Each run has a random 256-bit access token (hex). The console address
//   http://127.0.0.1:<port>/?token=<token> is written atomically to <data>/console.url (mode
//   0600) once the server listens; the program removes it when it exits.
// - GET /?token=<token> answers 303 to /index.html and sets the session cookie
//   "velkor_shell_<port>=<value>; HttpOnly; SameSite=Strict; Path=/". A browser sends the
//   cookies of 127.0.0.1 to every port, other accounts' servers included: the name carries the
//   port, so that copies on other ports keep their own, and the value never holds the token: it
//   is the HMAC-SHA256 (hex) under the token of the account that owns the connection which
//   opened the address, accepted only on connections of that same account (one over an IPv6
//   socket to 127.0.0.1 v4-mapped is its account's as an IPv4 one is). A connection whose owner
//   cannot be told gets no cookie (the address answers 503 saying so) and no cookie holds on it.
//   Every other request must carry that cookie or "Authorization: Bearer <token>", else 401
//   saying where the console address is (JSON {"err":...} under /__shell/, a short page
//   elsewhere) and what is likely: for a token that does not hold (an old address), that the
//   program was restarted or the address is old; for a cookie of the shell's name that does not
//   hold (an earlier run's, another account's, one another server of 127.0.0.1 set) or none,
//   that another page may have changed the cookies of 127.0.0.1, and to open the address again.
//   Of a request's cookies only the shell's own is read: they may take 1 MiB (all a browser
//   keeps for one host) besides 16 KiB of other fields. Secrets are compared in constant time.
// - Host must be 127.0.0.1:<port> or localhost:<port>, and a request with an Origin must come
//   from one of those two origins, else 403. No CORS header is ever sent.
// - A request a page of another site or of another port makes (Sec-Fetch-Site "same-site" or
//   "cross-site") is refused with 403, but for the top-level navigation to the console address
//   (Sec-Fetch-Dest "document", or none); so is a request for the event stream that a browser
//   does not make for a script (a Sec-Fetch-Dest other than "empty": a frame, a media element).
//   Requests without these fields (not from a browser) are not affected.
// - GET of a key of the asset table answers the decoded file with its content type; HTML pages
//   carry the content security policy, with "frame-ancestors 'none'", and get
//   <script src="/__shell/bridge.js"></script> as the first element of <head>. Unknown paths:
//   404.
// - POST /__shell/invoke/<command> with the command's JSON argument object (or nothing) as the
//   body: 200 with {"ok":<result>} or {"err":"<error text>"}; 404 when the name is not one of
//   the shell's commands (or the dispatcher does not handle it); 413 over 8 MiB; 400 for a body
//   that is not a JSON object or is refused by read_command_arguments. An invocation must carry
//   one of the two Origins.
// - Limits against other local users and local pages (WebShellLimits): everything that decides
//   a request's answer short of its body (framing, Host, Origin, the token, the route, the
//   size) is checked on the header, and the answer is given before any body byte is read; a
//   request that shows no valid token, or is refused with 403 or 404 without one, is answered
//   and its connection closed. Duplicate Host or Origin fields, a Transfer-Encoding other than
//   exactly "chunked" (or beside a Content-Length) and malformed framing are 400, an oversized
//   header 431, both before the close. Connections and bodies in flight are capped; the
//   connections that have not shown the token are capped per account (the owner of the socket
//   at the other end; a subordinate user id counts as the account that owns its range), so that
//   one account's connections never close or starve another's, and the program's own account,
//   root and every account that has shown the token since the start are never closed to make
//   room for others. Refusals are logged as rate-limited WARN
//   lines.
// - GET /__shell/events: text/event-stream, each event as "event: <name>" and
//   "data: <payload as JSON>"; a comment line every 15 s keeps it open; any number of listeners.
//   A stream whose browser closed the connection ends at once, not at the next line.
//   A listener that connects after start-up ended gets its outcome ("fw-ready" or "fw-error")
//   first, so a page opened late still learns it.
// - Apps' settings panels: POST /__shell/panel with the panel's document as the body (from one
//   of the two origins) answers {"ok":"/__shell/panel/<random id>"}; GET of that address serves
//   the document as it is, without the bridge, under kPanelContentSecurityPolicy (sandboxed,
//   scripts only, no same-origin access); DELETE forgets it (204). The latest four are kept.
//   The pages' policy adds "frame-src <origin>/__shell/panel/": the one thing they may frame.
// - The shell's global object (the bridge) exists only in top-level documents of those two
//   origins; window operations do what a browser tab can (nothing, or focus).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/src/shell/command_invocation.h"
#include "console/src/shell/shell.h"
#include "console/src/shell/shell_context.h"
#include "console/src/shell/web/peer_account.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace velkor::console {

inline constexpr std::uint16_t kDefaultWebPort = 17880;
inline constexpr std::string_view kWebPortVariable = "VELKOR_WEB_PORT";
inline constexpr std::string_view kWebPortSetting = "ui.web_port";
inline constexpr std::string_view kConsoleUrlFile = "console.url";
inline constexpr std::string_view kShellCookiePrefix = "velkor_shell_";
inline constexpr std::size_t kMaxInvocationBody = 8 * 1024 * 1024;

// What the shell lets connections take. A connection "shows the token" with its first request
// that carries this run's token (cookie, bearer or the console address).
struct WebShellLimits {
  // Connections that showed the token; a request showing it on one more is answered 503 and
  // its connection closed.
  std::size_t max_authenticated_connections = 256;
  // Connections of one account (the owner of the socket at the other end, PeerAccounts) that
  // have not (yet) shown it: one more closes that account's oldest, so that connections which
  // never show it cannot keep a page out, and one account's never close another's.
  std::size_t max_unauthenticated_per_account = 32;
  // Connections that have not shown it, of all accounts together: one more closes the oldest of
  // the account that holds the most, never one of the program's own account, root or an account
  // that has shown the token (ConnectionTable). With these limits, 16 accounts hold full shares before one can lose a
  // place to another, and the shell holds at most 256 + 512 connections.
  std::size_t max_unauthenticated_in_all = 512;
  // Time a connection that has not shown the token has for its request's header.
  std::chrono::milliseconds header_deadline = std::chrono::seconds(10);
  // Time a connection that showed the token may wait between requests, and has for each
  // request's header and body.
  std::chrono::milliseconds idle_deadline = std::chrono::seconds(60);
  // Bytes of request bodies held at once across all connections: a request whose body (its
  // announced length, or its route's limit when chunked) does not fit is answered 503 before
  // its body is read. At least one body of the largest route's limit fits.
  std::size_t bodies_in_flight = 32 * 1024 * 1024;
};

// The port: VELKOR_WEB_PORT when set, else the setting ui.web_port when set, else 17880. A value
// that is not a decimal number from 0 to 65535 is an error naming where it came from.
std::expected<std::uint16_t, std::string> resolve_web_port(
    const std::optional<std::string>& variable, const std::optional<std::string>& setting);

// Hands one invocation to its command; false when the name is not a command (the invocation is
// then dropped unanswered). Called on a thread of the io_context; must not block.
using CommandDispatcher = std::function<bool(CommandInvocation)>;

struct WebShellOptions {
  std::uint16_t port = kDefaultWebPort;  // 0 picks a free port
  std::filesystem::path data_dir;        // where console.url is written
  CommandDispatcher dispatch;
  // The names `dispatch` handles: an invocation of any other is answered 404 on its header.
  std::vector<std::string> commands{};
  WebShellLimits limits{};
  // The ranges of subordinate user ids: a connection of one counts as its range's owner's.
  std::filesystem::path subordinate_ids = kSubordinateIdsFile;
  // Descriptors the process found open that may be the listening sockets of the process it
  // replaced (take_offered_listeners): those that are, at `port`, are adopted and owned by the
  // shell; the others stay the caller's.
  std::vector<int> offered_listeners{};
};

class WebShell final : public Shell {
 public:
  // Listens and writes console.url; serves on `io`'s threads until stop(). The error is the text
  // for the user: a port in use, a socket or file error. `io` must outlive the shell's work
  // (its run threads end before it is destroyed).
  static std::expected<std::shared_ptr<WebShell>, std::string> start(boost::asio::io_context& io,
                                                                     ShellContext context,
                                                                     WebShellOptions options);
  // Stops as stop() does.
  ~WebShell() override;
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  // Sends the event to every listener of /__shell/events.
  void emit(std::string_view event, const nlohmann::json& payload) override;
  // A browser tab's window is the user's: these do nothing.
  void show_window(std::string_view, bool) override {}
  void hide_window(std::string_view) override {}
  void set_tray_status(std::string_view) override {}
  // Starts xdg-open with the link (no shell in between) and does not wait for it.
  std::expected<void, std::string> open_url(std::string_view url) override;
  void exit(int code) override;

  // Blocks until exit() is called and returns its code (the first one given).
  int wait_for_exit();

  // Closes the listening socket and ends the event streams; connections still open end with
  // the io_context. Idempotent.
  void stop();

  std::uint16_t port() const;
  // http://127.0.0.1:<port>/?token=<token>
  const std::string& console_url() const;
  // The listening sockets, until stop(): 127.0.0.1's, then [::1]'s where there is one. For the
  // restart of an update, which keeps them open for the process it becomes.
  std::vector<int> listening_descriptors() const;

 private:
  struct Impl;
  explicit WebShell(std::shared_ptr<Impl> impl);

  std::shared_ptr<Impl> impl_;
  ExitCode exit_code_;
};

}  // namespace velkor::console
