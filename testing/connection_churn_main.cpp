// Another local account's process that keeps connecting to a loopback server without ever
// sending a byte, as fast as it can: for the tests that run it under another user id.
//
//   velkor_connection_churn <port on 127.0.0.1> <lifetime in seconds>
//
// It keeps its newest 256 connections open and closes the oldest as it opens another (the
// server has normally closed that one by then), so that it holds few descriptors and leaves its
// local ports free. It prints "CHURNING" once its first connection is made, and ends when its
// lifetime has passed or the server refuses a connection (exit 0); 2 for a bad command line.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <lifetime in seconds>\n", argv[0]);
    return 2;
  }
  const long port = std::strtol(argv[1], nullptr, 10);
  const long lifetime = std::strtol(argv[2], nullptr, 10);
  if (port <= 0 || port > 65535 || lifetime <= 0 || lifetime > 600) {
    std::fprintf(stderr, "bad port or lifetime\n");
    return 2;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);

  constexpr std::size_t kKept = 256;
  std::deque<int> open;
  bool said = false;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
      ::close(fd);
      if (errno == ECONNREFUSED) break;
      continue;
    }
    if (!said) {
      std::printf("CHURNING\n");
      std::fflush(stdout);
      said = true;
    }
    open.push_back(fd);
    if (open.size() > kKept) {
      ::close(open.front());
      open.pop_front();
    }
  }
  for (const int fd : open) ::close(fd);
  return 0;
}
