// What the kernel work of one event costs on this machine, run by hand:
// bench_handoff_floor [seconds] [rate] (defaults 10 s, 1000 events/s).
//
// Three threads do, per event, only the system calls and hand-overs the program's event path
// makes, with no work of their own in between:
//
// - "events": woken by epoll for a 300-byte frame on a loopback TCP connection, reads it,
//   appends a 150-byte record to a file on disk (the message-log row) and writes a 120-byte
//   line to a pipe (the console's "EVENT " line), then hands the event over;
// - "dispatch": woken by the hand-over, hands the event over again;
// - "app": woken by the hand-over, sends a 600-byte request on a kept-alive loopback TCP
//   connection, waits for the 200-byte answer in poll, reads it and appends another record.
//
// A hand-over is a mutex and a condition variable, signalled only when the receiver waits (as
// the program's channels do). The peers (the frame sender, the answering server, the pipe
// reader) run on threads of their own and are not counted. Printed: each thread's CPU time
// (user + system) per event, their sum, and their sleeps per event; the sum is the least CPU
// per event any program making these hand-overs and system calls can reach on this machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// A thread's own CPU time and voluntary context switches so far.
struct ThreadUsage {
  double cpu_us = 0;
  long sleeps = 0;
};

ThreadUsage thread_usage() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return {static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
              static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec),
          r.ru_nvcsw};
}

// One item at a time from one thread to another; the sender signals only a waiting receiver.
class HandOver {
 public:
  void send() {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      ++items_;
      wake = waiting_;
      waiting_ = false;
    }
    if (wake) ready_.notify_one();
  }

  // False once closed and drained.
  bool receive() {
    std::unique_lock lock(mutex_);
    while (items_ == 0 && !closed_) {
      waiting_ = true;
      ready_.wait(lock);
    }
    if (items_ == 0) return false;
    --items_;
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  long items_ = 0;
  bool waiting_ = false;
  bool closed_ = false;
};

// A connected loopback TCP pair with Nagle off on both ends.
std::pair<int, int> tcp_pair() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("listen on 127.0.0.1");
  }
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    fail("connect to 127.0.0.1");
  }
  const int server = accept(listener, nullptr, nullptr);
  if (server < 0) fail("accept");
  close(listener);
  const int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {client, server};
}

void print_usage(const char* name, const ThreadUsage& usage, long events) {
  std::printf("  %-9s %6.1f µs  %4.2f sleeps per event\n", name, usage.cpu_us / events,
              static_cast<double>(usage.sleeps) / events);
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::max(1L, std::atol(argv[1])) : 10;
  const long rate = argc > 2 ? std::max(1L, std::atol(argv[2])) : 1000;
  const long events = seconds * rate;

  std::string folder = (fs::temp_directory_path() / "velkor-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) fail("mkdtemp");
  const int journal = open((folder + "/rows").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (journal < 0) fail("open the row file");
  int console[2];
  if (pipe(console) != 0) fail("pipe");

  const auto [gateway_peer, gateway] = tcp_pair();
  const auto [platform, platform_peer] = tcp_pair();
  HandOver to_dispatch;
  HandOver to_app;
  ThreadUsage events_usage, dispatch_usage, app_usage;

  // Peers, not counted.
  std::thread console_reader([fd = console[0]] {
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  std::thread platform_server([fd = platform_peer] {
    char buffer[4096] = {};
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
      if (send(fd, buffer, 200, 0) != 200) break;
    }
  });

  std::thread events_thread([&, fd = gateway] {
    const int poller = epoll_create1(0);
    epoll_event interest{};
    interest.events = EPOLLIN;
    if (poller < 0 || epoll_ctl(poller, EPOLL_CTL_ADD, fd, &interest) != 0) fail("epoll");
    char frame[4096];
    char row[150] = {};
    char line[120] = {};
    const ThreadUsage start = thread_usage();
    long bytes = 0;  // frames may arrive split or joined
    for (long received = 0; received < events;) {
      epoll_event ready{};
      if (epoll_wait(poller, &ready, 1, -1) < 0) continue;
      const ssize_t n = recv(fd, frame, sizeof frame, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) fail("the frame stream");
      if (n < 0) continue;
      bytes += n;
      for (; received < bytes / 300; ++received) {
        if (write(journal, row, sizeof row) < 0 || write(console[1], line, sizeof line) < 0) {
          fail("write");
        }
        to_dispatch.send();
      }
    }
    const ThreadUsage end = thread_usage();
    events_usage = {end.cpu_us - start.cpu_us, end.sleeps - start.sleeps};
    to_dispatch.close();
    close(poller);
  });
  std::thread dispatch_thread([&] {
    const ThreadUsage start = thread_usage();
    while (to_dispatch.receive()) to_app.send();
    const ThreadUsage end = thread_usage();
    dispatch_usage = {end.cpu_us - start.cpu_us, end.sleeps - start.sleeps};
    to_app.close();
  });
  std::thread app_thread([&, fd = platform] {
    char request[600] = {};
    char answer[4096];
    char row[150] = {};
    const ThreadUsage start = thread_usage();
    while (to_app.receive()) {
      if (send(fd, request, sizeof request, 0) != sizeof request) fail("send");
      pollfd wait_for{fd, POLLIN, 0};
      if (poll(&wait_for, 1, 5000) != 1 || recv(fd, answer, sizeof answer, 0) <= 0) {
        fail("the answer");
      }
      if (write(journal, row, sizeof row) < 0) fail("write");
    }
    const ThreadUsage end = thread_usage();
    app_usage = {end.cpu_us - start.cpu_us, end.sleeps - start.sleeps};
  });

  // The frame sender, not counted: one 300-byte frame per tick.
  char frame[300] = {};
  const auto begin = Steady::now();
  for (long i = 0; i < events; ++i) {
    std::this_thread::sleep_until(begin + std::chrono::microseconds(1'000'000 * i / rate));
    if (send(gateway_peer, frame, sizeof frame, 0) != sizeof frame) fail("send a frame");
  }
  events_thread.join();
  dispatch_thread.join();
  app_thread.join();
  shutdown(platform, SHUT_RDWR);
  platform_server.join();
  close(console[1]);
  console_reader.join();
  for (int fd : {gateway, gateway_peer, platform, platform_peer, console[0], journal}) close(fd);
  fs::remove_all(folder);

  double load[3] = {};
  getloadavg(load, 3);
  std::printf("load average %.2f, %ld events at %ld/s; CPU time per event by thread:\n", load[0],
              events, rate);
  print_usage("events", events_usage, events);
  print_usage("dispatch", dispatch_usage, events);
  print_usage("app", app_usage, events);
  std::printf("  together  %6.1f µs\n",
              (events_usage.cpu_us + dispatch_usage.cpu_us + app_usage.cpu_us) / events);
  return 0;
}
