#include "core/console_output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace velkor::log {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest one wait for room lasts before `stop` is looked at again.
constexpr std::chrono::milliseconds kPollSlice{100};
// After a write that found no room although poll said there was some (a terminal says so while
// a line end's two bytes do not fit), the pause before the next try.
constexpr std::chrono::milliseconds kRefusedPause{10};

bool writable_now(int fd) {
  pollfd out{.fd = fd, .events = POLLOUT, .revents = 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0 &&
         (out.revents & (POLLERR | POLLNVAL)) == 0;
}

// Waits until `fd` has room, `deadline` passes or `stop` is set; false unless it has room. With
// `pause`, first waits that long whatever poll says.
bool wait_for_room(int fd, SteadyClock::time_point deadline, const std::atomic<bool>& stop,
                   bool pause) {
  for (;;) {
    const auto now = SteadyClock::now();
    if (stop || now >= deadline) return false;
    const auto slice = std::chrono::ceil<std::chrono::milliseconds>(std::min<SteadyClock::duration>(
        deadline - now, pause ? SteadyClock::duration(kRefusedPause) : kPollSlice));
    if (pause) {
      ::poll(nullptr, 0, static_cast<int>(slice.count()));
      pause = false;
      continue;
    }
    pollfd out{.fd = fd, .events = POLLOUT, .revents = 0};
    const int polled = ::poll(&out, 1, static_cast<int>(slice.count()));
    if (polled < 0 && errno != EINTR) return false;
    if (polled == 1) {
      return !stop && (out.revents & POLLOUT) != 0 && (out.revents & (POLLERR | POLLNVAL)) == 0;
    }
  }
}

}  // namespace

OutputDescriptor::OutputDescriptor(int fd) : fd_(fd), way_(Way::kPolled) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;  // closed: every write fails
  if (S_ISREG(info.st_mode)) {
    way_ = Way::kItself;
    return;
  }
  if (S_ISSOCK(info.st_mode)) {
    way_ = Way::kSocket;
    return;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0) return;
  struct stat reopened {};
  // The same file, or not at all: a name that changed meanwhile leads elsewhere.
  if (::fstat(own, &reopened) != 0 || reopened.st_dev != info.st_dev ||
      reopened.st_ino != info.st_ino) {
    ::close(own);
    return;
  }
  fd_ = own;
  way_ = Way::kOwn;
}

OutputDescriptor::~OutputDescriptor() {
  if (way_ == Way::kOwn) ::close(fd_);
}

ssize_t OutputDescriptor::write_some(std::string_view bytes) const {
  switch (way_) {
    case Way::kItself:
    case Way::kOwn:
      return ::write(fd_, bytes.data(), bytes.size());
    case Way::kSocket:
      return ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case Way::kPolled:
      break;
  }
  // A pipe that polls writable takes PIPE_BUF bytes whole.
  if (!writable_now(fd_)) {
    errno = EAGAIN;
    return -1;
  }
  return ::write(fd_, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
}

const OutputDescriptor& standard_output() {
  static const OutputDescriptor out(STDOUT_FILENO);
  return out;
}

std::size_t write_within(const OutputDescriptor& out, std::string_view bytes,
                         SteadyClock::time_point deadline, const std::atomic<bool>& stop) {
  std::size_t done = 0;
  bool refused_with_room = false;
  while (done < bytes.size() && !stop) {
    const ssize_t n = out.write_some(bytes.substr(done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      refused_with_room = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    if (!wait_for_room(out.poll_fd(), deadline, stop, refused_with_room)) break;
    refused_with_room = true;
  }
  return done;
}

bool write_standard_output(std::string_view bytes, std::chrono::milliseconds patience) {
  static const std::atomic<bool> never{false};
  return write_within(standard_output(), bytes, SteadyClock::now() + patience, never) ==
         bytes.size();
}

}  // namespace velkor::log
