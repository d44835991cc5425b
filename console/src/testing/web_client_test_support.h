// A plain HTTP/1.1 client over a loopback socket for the web shell's tests: it sends exactly the
// headers it is given (no Host unless asked), so refusals can be tested, and every wait has a
// deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ascii.h"

namespace velkor::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One connection to 127.0.0.1:<port>.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : RawConnection() { connect(port); }
  // Only the socket, connected later by connect().
  RawConnection() { fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
  // The socket `fd` made elsewhere (-1: none), which the connection closes from now on;
  // connected later by connect().
  struct Adopt {};
  RawConnection(Adopt, int fd) : fd_(fd) {}

  // Connects the socket (once); on failure it is closed.
  bool connect(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return fd_ >= 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until what was received contains `part` (true), the peer closes or the limit passes.
  bool read_until(std::string_view part,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return read_while([&] { return received_.find(part) == std::string::npos; }, limit);
  }
  // Reads until the peer closes (true) or the limit passes.
  bool read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return read_while([] { return true; }, limit) || closed_;
  }
  const std::string& received() const { return received_; }

 private:
  template <class More>
  bool read_while(More more, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (more()) {
      if (closed_ || fd_ < 0) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

struct HttpReply {
  int status = 0;
  Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (core::ascii_iequals(n, name)) return v;
    }
    return std::nullopt;
  }
  bool has_header_starting(std::string_view prefix) const {
    for (const auto& [n, v] : headers) {
      if (core::ascii_lower(n).starts_with(core::ascii_lower(prefix))) return true;
    }
    return false;
  }
};

// The status, headers and body of a complete response in `text` (a Content-Length body, or all
// the rest).
inline std::optional<HttpReply> parse_reply(const std::string& text) {
  const auto end = text.find("\r\n\r\n");
  if (end == std::string::npos || !text.starts_with("HTTP/1.1 ")) return std::nullopt;
  HttpReply reply;
  reply.status = std::stoi(text.substr(9, 3));
  std::size_t at = text.find("\r\n") + 2;
  while (at < end) {
    const auto line_end = text.find("\r\n", at);
    const auto line = text.substr(at, line_end - at);
    const auto colon = line.find(':');
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
    at = line_end + 2;
  }
  reply.body = text.substr(end + 4);
  if (auto length = reply.header("Content-Length")) reply.body.resize(std::stoul(*length));
  return reply;
}

// One request on `connection` (connected, and used for nothing else), which is closed after the
// reply. `headers` are sent as given, plus Content-Length when there is a body.
inline std::optional<HttpReply> http_request(RawConnection& connection, std::string_view method,
                                             std::string_view target, const Headers& headers,
                                             std::string_view body = {}) {
  if (!connection.connected()) return std::nullopt;
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "Connection: close\r\n\r\n";
  request += body;
  if (!connection.send(request)) return std::nullopt;
  connection.read_to_end();
  return parse_reply(connection.received());
}

// The same on a new connection.
inline std::optional<HttpReply> http_request(std::uint16_t port, std::string_view method,
                                             std::string_view target, const Headers& headers,
                                             std::string_view body = {}) {
  RawConnection connection(port);
  return http_request(connection, method, target, headers, body);
}

}  // namespace velkor::test
