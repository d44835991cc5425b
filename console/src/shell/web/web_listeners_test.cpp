// The console's listening sockets: held on both loopback addresses so that no other socket can
// listen beside them, a port in use on either refused with a text that says where, and the
// sockets of the process an update replaced adopted only when they are what it left.
#include "console/src/shell/web/web_listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/src/app/runtime.h"
#include "console/src/shell/shell_context.h"
#include "console/src/shell/web/web_shell.h"
#include "console/src/testing/web_client_test_support.h"
#include "os/unique_fd.h"
#include "testing/files.h"
#include "testing/scoped.h"

namespace velkor::console {
namespace {

using os::UniqueFd;
using test::RawConnection;

// What a socket of another program asks for: the loopback address of `family` (or, with
// `wildcard`, every address: for IPv6 also IPv4, unless `v6_only`) at `port`, with
// SO_REUSEADDR and SO_REUSEPORT, then `listen` or not. The socket (-1 when it could not be
// made or bound, errno set; the caller owns it).
struct Bind {
  int family = AF_INET;
  bool wildcard = false;
  bool v6_only = true;
  bool listen = true;
  int type = SOCK_STREAM;
};

int bound_socket(const Bind& how, std::uint16_t port) {
  UniqueFd fd(::socket(how.family, how.type | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return -1;
  const int on = 1;
  const int v6_only = how.v6_only ? 1 : 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  int bound = -1;
  if (how.family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(how.wildcard ? INADDR_ANY : INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = how.wildcard ? in6addr_any : in6addr_loopback;
    address.sin6_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || (how.listen && how.type == SOCK_STREAM && ::listen(fd.get(), 4) != 0)) {
    const int error = errno;
    fd.close();
    errno = error;
    return -1;
  }
  return fd.release();
}

std::uint16_t port_of(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

// Whether this machine has IPv6 loopback: a socket can be bound to [::1].
bool has_ipv6_loopback() { return UniqueFd(bound_socket({.family = AF_INET6}, 0)).get() >= 0; }

// A connection to [::1]:`port`, as a browser makes for localhost:<port>.
std::unique_ptr<RawConnection> ipv6_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::make_unique<RawConnection>(RawConnection::Adopt{}, -1);
  }
  return std::make_unique<RawConnection>(RawConnection::Adopt{}, fd);
}

class WebListenersTest : public ::testing::Test {
 protected:
  std::expected<std::shared_ptr<WebShell>, std::string> start(std::uint16_t port,
                                                              std::vector<int> offered = {}) {
    auto context = build_shell_context();
    if (!context) return std::unexpected(context.error());
    return WebShell::start(runtime_.io(), std::move(*context),
                           WebShellOptions{.port = port,
                                           .data_dir = dir_.path(),
                                           .dispatch = {},
                                           .offered_listeners = std::move(offered)});
  }

  // The status of GET /__shell/bridge.js with the shell's token over `connection`; 0 for none.
  static int bridge_status(const WebShell& shell, RawConnection& connection) {
    const std::string& url = shell.console_url();
    const std::string host = "localhost:" + std::to_string(shell.port());
    const auto reply = test::http_request(
        connection, "GET", "/__shell/bridge.js",
        {{"Host", host}, {"Authorization", "Bearer " + url.substr(url.find("token=") + 6)}});
    return reply ? reply->status : 0;
  }

  Runtime runtime_{2, 1};
  test::TempDir dir_;
};

// While the console runs, no other socket listens at its port on either loopback address, nor
// on a wildcard address that takes them: a browser opening localhost:<port> reaches the console
// whichever address it tries first.
TEST_F(WebListenersTest, NoOtherSocketListensAtTheConsolePortOnEitherLoopbackAddress) {
  const bool ipv6 = has_ipv6_loopback();
  auto shell = start(0);
  ASSERT_TRUE(shell) << shell.error();
  const std::uint16_t port = (*shell)->port();
  struct Case {
    const char* name;
    Bind how;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", {.family = AF_INET}},
      {"0.0.0.0", {.family = AF_INET, .wildcard = true}},
  };
  if (ipv6) {
    cases.push_back({"[::1]", {.family = AF_INET6}});
    cases.push_back({"[::], IPv6 only", {.family = AF_INET6, .wildcard = true}});
    cases.push_back(
        {"[::], IPv4 as well", {.family = AF_INET6, .wildcard = true, .v6_only = false}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UniqueFd intruder(bound_socket(c.how, port));
    const int error = errno;
    EXPECT_LT(intruder.get(), 0) << "another socket listens at port " << port;
    if (intruder.get() < 0) {
      EXPECT_EQ(error, EADDRINUSE) << std::strerror(error);
    }
  }

  RawConnection v4((*shell)->port());
  EXPECT_EQ(bridge_status(**shell, v4), 200);
  if (!ipv6) GTEST_SKIP() << "no IPv6 loopback here: only 127.0.0.1 could be checked";
  const auto v6 = ipv6_connection(port);
  ASSERT_TRUE(v6->connected()) << "nothing listens on [::1]:" << port;
  EXPECT_EQ(bridge_status(**shell, *v6), 200);
}

// A port another socket listens on, on either loopback address, is a start-up error that names
// the address and the variable that picks another port; nothing falls back to another port.
TEST_F(WebListenersTest, APortInUseOnEitherLoopbackAddressIsAnErrorThatSaysWhere) {
  struct Case {
    const char* address;
    int family;
  };
  std::vector<Case> cases = {{"127.0.0.1", AF_INET}};
  if (has_ipv6_loopback()) cases.push_back({"[::1]", AF_INET6});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const UniqueFd holder(bound_socket({.family = c.family}, 0));
    ASSERT_GE(holder.get(), 0) << std::strerror(errno);
    const std::uint16_t port = port_of(holder.get());
    const auto shell = start(port);
    ASSERT_FALSE(shell) << "started on port " << port << " beside another listener";
    const std::string where = std::string(c.address) + ":" + std::to_string(port);
    EXPECT_NE(
        shell.error().find("控制台端口 " + std::to_string(port) + " 已被占用（" + where + "）"),
        std::string::npos)
        << shell.error();
    EXPECT_NE(shell.error().find("VELKOR_WEB_PORT"), std::string::npos) << shell.error();
  }
  if (cases.size() == 1) GTEST_SKIP() << "no IPv6 loopback here: only 127.0.0.1 was checked";
}

// Of the descriptors a restarted process finds open, the shell adopts a listening TCP socket on
// 127.0.0.1 at its port (any port when 0), and beside it one on [::1], IPv6 only, at that same
// port; it serves on them. Anything else is left open and as it was, and the shell listens on
// sockets of its own.
TEST_F(WebListenersTest, AdoptsOnlyTheListeningLoopbackSocketsAtItsPort) {
  const bool ipv6 = has_ipv6_loopback();
  struct Case {
    const char* name;
    std::vector<Bind> offered;  // the second bound at the first one's port when `same_port`
    bool same_port;
    bool port_of_first;       // the shell is asked for the first one's port, else for 0
    std::vector<bool> taken;  // per offered socket
    bool needs_ipv6 = false;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1 at the port", {{.family = AF_INET}}, false, true, {true}},
      {"127.0.0.1 at any port", {{.family = AF_INET}}, false, false, {true}},
      {"both", {{.family = AF_INET}, {.family = AF_INET6}}, true, true, {true, true}, true},
      {"[::1] at another port than 127.0.0.1",
       {{.family = AF_INET}, {.family = AF_INET6}},
       false,
       false,
       {true, false},
       true},
      {"bound, not listening", {{.family = AF_INET, .listen = false}}, false, false, {false}},
      {"UDP", {{.family = AF_INET, .type = SOCK_DGRAM}}, false, false, {false}},
      {"0.0.0.0", {{.family = AF_INET, .wildcard = true}}, false, false, {false}},
      {"[::1] alone", {{.family = AF_INET6}}, false, false, {false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_ipv6 && !ipv6) continue;
    std::deque<UniqueFd> offered;
    std::vector<int> numbers;
    for (const auto& how : c.offered) {
      const std::uint16_t at = c.same_port && !numbers.empty() ? port_of(numbers[0]) : 0;
      offered.emplace_back(bound_socket(how, at));
      ASSERT_GE(offered.back().get(), 0) << std::strerror(errno);
      numbers.push_back(offered.back().get());
    }
    const std::uint16_t asked = c.port_of_first ? port_of(numbers[0]) : 0;
    auto shell = start(asked, numbers);
    ASSERT_TRUE(shell) << shell.error();
    const auto listening = (*shell)->listening_descriptors();
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      SCOPED_TRACE("offered socket " + std::to_string(i));
      const bool taken =
          std::find(listening.begin(), listening.end(), numbers[i]) != listening.end();
      EXPECT_EQ(taken, c.taken[i]);
      if (taken) {
        EXPECT_EQ((*shell)->port(), port_of(numbers[i]));
        EXPECT_EQ(::fcntl(numbers[i], F_GETFD), FD_CLOEXEC) << "a child would inherit it";
        (void)offered[i].release();  // the shell's now
      } else {
        EXPECT_NE(::fcntl(numbers[i], F_GETFD), -1) << "closed, though it was not taken";
      }
    }
    RawConnection connection((*shell)->port());
    EXPECT_EQ(bridge_status(**shell, connection), 200);
    (*shell)->stop();
  }
}

// What the restart handed over and the console did not adopt is closed, each one named by what it
// was; what the console adopted stays open. Without the console, everything is closed.
TEST_F(WebListenersTest, ClosesWhatWasHandedOverButNotAdopted) {
  struct Offered {
    Bind how;
    std::string shown;  // before ":<port>"; empty: adopted
  };
  const std::vector<Offered> offered_sockets = {
      {{.family = AF_INET}, ""},
      {{.family = AF_INET}, "127.0.0.1"},  // at another port
      {{.family = AF_INET, .wildcard = true}, "0.0.0.0"},
      {{.family = AF_INET, .type = SOCK_DGRAM}, "127.0.0.1"},
  };
  for (const bool console : {true, false}) {
    SCOPED_TRACE(console ? "with the console" : "without the console");
    std::vector<int> numbers;
    std::vector<ClosedListener> expected;
    for (const auto& offered : offered_sockets) {
      const int fd = bound_socket(offered.how, 0);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      numbers.push_back(fd);
      if (console && offered.shown.empty()) continue;
      const std::string shown = offered.shown.empty() ? "127.0.0.1" : offered.shown;
      const bool udp = offered.how.type == SOCK_DGRAM;
      expected.push_back({fd, shown + ":" + std::to_string(port_of(fd)) + (udp ? " UDP" : "")});
    }
    std::shared_ptr<WebShell> shell;
    std::vector<int> kept;
    if (console) {
      auto started = start(port_of(numbers[0]), numbers);
      ASSERT_TRUE(started) << started.error();
      shell = *started;
      kept = shell->listening_descriptors();
    }
    const std::uint16_t other_port = port_of(numbers[1]);
    EXPECT_EQ(close_unadopted_listeners(numbers, kept), expected);
    for (const ClosedListener& closed : expected) {
      errno = 0;
      EXPECT_EQ(::fcntl(closed.fd, F_GETFD), -1) << "still open: " << closed.fd;
      EXPECT_EQ(errno, EBADF) << std::strerror(errno);
    }
    // Nobody listens at the other port any more: a client is refused, not left waiting.
    const UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(other_port);
    EXPECT_NE(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
    if (shell) {
      ASSERT_EQ(kept.size() >= 1 ? kept[0] : -1, numbers[0]);
      EXPECT_NE(::fcntl(numbers[0], F_GETFD), -1) << "the adopted socket was closed";
      RawConnection connection(shell->port());
      EXPECT_EQ(bridge_status(*shell, connection), 200);
      shell->stop();
    }
  }
}

// The variable names the sockets to the process the restart becomes, which takes them out of
// the environment and keeps them from its children; a number that is a standard stream, not a
// socket or not a number is passed over.
TEST(OfferedListeners, AreTheSocketsTheVariableNamesKeptFromChildren) {
  const UniqueFd socket(bound_socket({.family = AF_INET}, 0));
  ASSERT_GE(socket.get(), 0) << std::strerror(errno);
  ASSERT_EQ(::fcntl(socket.get(), F_SETFD, 0), 0);
  test::TempDir dir;
  UniqueFd file(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  const int numbers[] = {socket.get()};
  const std::string entry = offered_listeners_entry(numbers);
  EXPECT_EQ(entry, "VELKOR_WEB_LISTENERS=" + std::to_string(socket.get()));

  test::ScopedEnv variable("VELKOR_WEB_LISTENERS", "1,x," + std::to_string(file.get()) + ",," +
                                                       std::to_string(socket.get()) + ",99999");
  EXPECT_EQ(take_offered_listeners(), std::vector<int>{socket.get()});
  EXPECT_EQ(std::getenv("VELKOR_WEB_LISTENERS"), nullptr) << "a child would see it";
  EXPECT_EQ(::fcntl(socket.get(), F_GETFD), FD_CLOEXEC) << "a child would inherit it";
  EXPECT_EQ(take_offered_listeners(), std::vector<int>{});
}

}  // namespace
}  // namespace velkor::console
