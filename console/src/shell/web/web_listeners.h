// The console's listening sockets: 127.0.0.1:<port> and, where the machine has IPv6 loopback,
// [::1]:<port> (IPv6 only) at the same port, so that no other account holds localhost:<port>
// (a browser tries ::1 first). Neither is shared: no other socket can bind either address while
// it listens.
//
// They outlive the process across the restart of an online update: the old process leaves them
// open through execv and names them in VELKOR_WEB_LISTENERS, and the new one adopts them, so the
// port is never free between the two. A descriptor the variable names is adopted only when it
// is what the old process left: a listening TCP socket on 127.0.0.1 at the port (and one on
// [::1], IPv6 only, at that same port). Anything else it names is closed once the console has
// taken what it adopts (close_unadopted_listeners), all of them when the program runs without
// the web console: a listener nobody serves would leave its clients waiting for the whole run.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::console {

// "<fd>" or "<fd>,<fd>": the listening sockets a restarted process finds open.
inline constexpr std::string_view kWebListenersVariable = "VELKOR_WEB_LISTENERS";

struct WebListeners {
  int v4 = -1;  // 127.0.0.1:port
  int v6 = -1;  // [::1]:port, IPv6 only; -1 where the machine has no IPv6 loopback
  std::uint16_t port = 0;
};

// Both sockets listening at `port` (0: a port free on both), close-on-exec; the caller owns
// them. The adoptable ones among `offered` are taken (with `port` 0, the offered one's port is
// kept); the others are made. Errors are the texts for the user: a port in use on either
// address names the address and how to pick another port, never falls back to another port.
std::expected<WebListeners, std::string> open_web_listeners(std::uint16_t port,
                                                            std::span<const int> offered);

// The descriptors VELKOR_WEB_LISTENERS names, which leaves the environment: each one that is a
// socket, marked close-on-exec so that no child inherits it. Call it before any thread starts.
std::vector<int> take_offered_listeners();

// A descriptor of VELKOR_WEB_LISTENERS that was closed: its number and what it was
// ("127.0.0.1:<port>", "[::1]:<port>", "[<address>]:<port>" or "<address>:<port>" for another
// TCP socket, with " UDP" after it for a datagram socket, or "套接字" when it is bound to no
// such address).
struct ClosedListener {
  int fd = -1;
  std::string address;

  bool operator==(const ClosedListener&) const = default;
};

// Closes each of `offered` (take_offered_listeners) that is not among `kept`, the descriptors
// the console adopted (none when the program runs without the web console). What was closed, in
// `offered` order, for the caller to log at WARN.
std::vector<ClosedListener> close_unadopted_listeners(std::span<const int> offered,
                                                      std::span<const int> kept);

// The environment entry ("VELKOR_WEB_LISTENERS=4,5") that names `descriptors` to the process the
// restart becomes.
std::string offered_listeners_entry(std::span<const int> descriptors);

}  // namespace velkor::console
