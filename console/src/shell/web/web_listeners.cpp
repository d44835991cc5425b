#include "console/src/shell/web/web_listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "console/src/shell/web/web_shell.h"
#include "core/decimal.h"
#include "core/errno_text.h"
#include "os/unique_fd.h"

namespace velkor::console {
namespace {

using os::UniqueFd;

// With port 0, how many free ports of 127.0.0.1 are tried before one is also free on [::1].
constexpr int kFreePortTries = 16;

std::optional<int> socket_option(int fd, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0 || size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

// The port `fd` listens on, when it is a listening TCP socket bound to the loopback address of
// `family` (127.0.0.1, or ::1 and IPv6 only).
std::optional<std::uint16_t> loopback_listener_port(int fd, int family) {
  if (socket_option(fd, SOL_SOCKET, SO_DOMAIN) != family ||
      socket_option(fd, SOL_SOCKET, SO_TYPE) != SOCK_STREAM ||
      socket_option(fd, SOL_SOCKET, SO_PROTOCOL) != IPPROTO_TCP ||
      socket_option(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1) {
    return std::nullopt;
  }
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
      bound.ss_family != family) {
    return std::nullopt;
  }
  if (family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(bound);
    if (v4.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return std::nullopt;
    return ntohs(v4.sin_port);
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(bound);
  if (!IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr) || socket_option(fd, IPPROTO_IPV6, IPV6_V6ONLY) != 1) {
    return std::nullopt;
  }
  return ntohs(v6.sin6_port);
}

std::string address_text(int family, std::uint16_t port) {
  return family == AF_INET ? fmt::format("127.0.0.1:{}", port) : fmt::format("[::1]:{}", port);
}

// A new socket listening on the loopback address of `family` at `port`, close-on-exec, or -1
// with errno set.
int listen_at(int family, std::uint16_t port) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return -1;
  const int on = 1;
  // Lets a restarted program take its port back from connections still closing; never lets
  // two listeners share it (no SO_REUSEPORT).
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return -1;
  int bound = -1;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    // Else a wildcard IPv6 socket of this program would also take IPv4, which is not asked here.
    if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return -1;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || ::listen(fd.get(), SOMAXCONN) != 0) return -1;
  return fd.release();
}

std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

std::string listen_error(int family, std::uint16_t port, int error) {
  if (error == EADDRINUSE) {
    return fmt::format(
        "控制台端口 {} 已被占用（{}）。请停止占用它的程序，或用环境变量 {} "
        "换一个端口（0 表示任选空闲端口）。",
        port, address_text(family, port), kWebPortVariable);
  }
  return fmt::format("控制台无法在 {} 上监听: {}", address_text(family, port),
                     core::open_error_text(error));
}

// The first of `offered` that listens on the loopback address of `family` at `port` (any port
// when 0), made close-on-exec; -1 when there is none.
int adoptable(std::span<const int> offered, int family, std::uint16_t port) {
  for (const int fd : offered) {
    const auto listening = loopback_listener_port(fd, family);
    if (!listening || (port != 0 && *listening != port)) continue;
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) return fd;
  }
  return -1;
}

}  // namespace

std::expected<WebListeners, std::string> open_web_listeners(std::uint16_t port,
                                                            std::span<const int> offered) {
  // -1: none yet.
  UniqueFd v4;
  UniqueFd v6;
  std::uint16_t at = port;
  if (const int fd = adoptable(offered, AF_INET, port); fd >= 0) {
    v4.reset(fd);
    at = bound_port(fd);
    if (const int fd6 = adoptable(offered, AF_INET6, at); fd6 >= 0) v6.reset(fd6);
  }
  const bool free_pick = v4.get() < 0 && port == 0;

  for (int tries = 1;; ++tries) {
    if (v4.get() < 0) {
      v4.reset(listen_at(AF_INET, port));
      if (v4.get() < 0) return std::unexpected(listen_error(AF_INET, port, errno));
      at = bound_port(v4.get());
    }
    if (v6.get() >= 0) break;
    v6.reset(listen_at(AF_INET6, at));
    if (v6.get() >= 0) break;
    const int error = errno;
    // No IPv6 on this machine (EAFNOSUPPORT), or none on its loopback (EADDRNOTAVAIL): no
    // account can listen on [::1], so there is nothing to hold.
    if (error == EAFNOSUPPORT || error == EADDRNOTAVAIL) break;
    if (error == EADDRINUSE && free_pick && tries < kFreePortTries) {
      v4.reset();
      continue;
    }
    return std::unexpected(listen_error(AF_INET6, at, error));
  }
  return WebListeners{.v4 = v4.release(), .v6 = v6.release(), .port = at};
}

std::vector<int> take_offered_listeners() {
  const std::string name(kWebListenersVariable);
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return {};
  const std::string text(value);
  ::unsetenv(name.c_str());
  std::vector<int> offered;
  std::string_view rest(text);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto piece = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto number = core::parse_unsigned_decimal(piece);
    // The standard streams are never the console's.
    if (!number || *number <= 2 || *number > INT_MAX) continue;
    const int fd = static_cast<int>(*number);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) offered.push_back(fd);
  }
  return offered;
}

std::vector<ClosedListener> close_unadopted_listeners(std::span<const int> offered,
                                                      std::span<const int> kept) {
  std::vector<ClosedListener> closed;
  for (const int fd : offered) {
    if (std::ranges::find(kept, fd) != kept.end()) continue;
    ClosedListener done{.fd = fd, .address = "套接字"};
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0 &&
        (bound.ss_family == AF_INET || bound.ss_family == AF_INET6)) {
      char text[INET6_ADDRSTRLEN] = {};
      std::uint16_t port = 0;
      if (bound.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(bound);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
        done.address = fmt::format("{}:{}", text, port);
      } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(bound);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
        done.address = fmt::format("[{}]:{}", text, port);
      }
      if (socket_option(fd, SOL_SOCKET, SO_TYPE) == SOCK_DGRAM) done.address += " UDP";
    }
    ::close(fd);
    closed.push_back(std::move(done));
  }
  return closed;
}

std::string offered_listeners_entry(std::span<const int> descriptors) {
  return fmt::format("{}={}", kWebListenersVariable, fmt::join(descriptors, ","));
}

}  // namespace velkor::console
