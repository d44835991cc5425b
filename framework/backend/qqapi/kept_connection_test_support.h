// A server on 127.0.0.1 whose kept connections close under the client: it answers the first
// request of each connection (status 200, `reply` as a JSON body, the connection kept), then
// reads the next request in full and closes the connection without a byte of answer. Every
// request that arrives is recorded. Stops when destroyed, or by itself after a minute.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/ascii.h"

namespace velkor::test {

// A socket listening on 127.0.0.1, at a port of its own that is stored in `port`; a test failure
// when it cannot listen.
inline int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
  }
  port = ntohs(address.sin_port);
  return fd;
}

class DropsEveryKeptConnection {
 public:
  struct Arrived {
    std::string request_line;  // "POST /path HTTP/1.1"
    std::string body;
    bool answered = false;
  };

  explicit DropsEveryKeptConnection(std::string reply = "ok") : reply_(std::move(reply)) {
    listener_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~DropsEveryKeptConnection() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  DropsEveryKeptConnection(const DropsEveryKeptConnection&) = delete;
  DropsEveryKeptConnection& operator=(const DropsEveryKeptConnection&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return base_url() + "/r"; }
  // Connections closed under a request.
  int dropped() const { return dropped_; }
  // Every request read so far, in the order they arrived.
  std::vector<Arrived> arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }
  // How many times a request with this body arrived.
  std::size_t arrivals_of(std::string_view body) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count(arrived_, body, &Arrived::body));
  }

 private:
  // Waits until `fd` is readable, the server stops or its minute is over.
  bool readable(int fd) const {
    while (!stop_ && std::chrono::steady_clock::now() < end_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  // Reads one request in full (its body by Content-Length) and records it.
  bool read_request(int fd, bool answered) {
    std::string data;
    char buffer[4096];
    std::optional<std::size_t> total;
    while (!total || data.size() < *total) {
      if (!readable(fd)) return false;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
      const auto head_end = data.find("\r\n\r\n");
      if (!total && head_end != std::string::npos) {
        total = head_end + 4 + content_length(std::string_view(data).substr(0, head_end));
      }
    }
    const auto head_end = data.find("\r\n\r\n");
    std::lock_guard lock(mutex_);
    arrived_.push_back({data.substr(0, data.find("\r\n")), data.substr(head_end + 4), answered});
    return true;
  }
  static std::size_t content_length(std::string_view head) {
    const std::string lower = core::ascii_lower(head);
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(lower.substr(at + 17));
  }
  void serve() {
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(reply_.size()) + "\r\n\r\n" + reply_;
    while (readable(listener_)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (read_request(fd, true) && ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) > 0 &&
          read_request(fd, false)) {
        ++dropped_;
      }
      ::close(fd);
    }
  }

  const std::string reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  const std::chrono::steady_clock::time_point end_ =
      std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  mutable std::mutex mutex_;
  std::vector<Arrived> arrived_;
  std::thread thread_;
};

}  // namespace velkor::test
