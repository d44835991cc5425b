// Standard output written without ever waiting on it past a bound: a reader that takes nothing
// (a full pipe, a terminal whose other end is not read) holds up no thread longer than that
// thread chose to wait.
//
//   const auto& out = log::standard_output();  // first thing in main
//   log::write_within(out, "VelkorBot 控制台: ...\n", deadline, never);
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace velkor::log {

// How the program writes one descriptor (standard output), chosen once by what it is:
// - a regular file: the descriptor itself (it never waits), so that its offset and O_APPEND
//   are kept;
// - a pipe, a terminal or another device: a descriptor of its own opened on /proc/self/fd/<fd>
//   with O_NONBLOCK, O_NOCTTY and O_CLOEXEC, so that the one shared with the shell keeps its
//   mode;
// - a socket: the descriptor itself, each send with MSG_DONTWAIT;
// - anything that cannot be opened so: the descriptor itself, written only when poll says it
//   is writable, one PIPE_BUF at most (a terminal may then still hold a write).
class OutputDescriptor {
 public:
  explicit OutputDescriptor(int fd);
  ~OutputDescriptor();
  OutputDescriptor(const OutputDescriptor&) = delete;
  OutputDescriptor& operator=(const OutputDescriptor&) = delete;

  // One write of some of `bytes`, never waiting for room: the count taken, or -1 with errno
  // (EAGAIN: nothing fits now).
  ssize_t write_some(std::string_view bytes) const;
  // The descriptor to poll for room.
  int poll_fd() const { return fd_; }

 private:
  enum class Way { kItself, kOwn, kSocket, kPolled };
  int fd_;
  Way way_;
};

// The program's standard output (descriptor 1), set up at the first call; main calls it first,
// before any thread starts.
const OutputDescriptor& standard_output();

// Writes all of `bytes` to `out`, waiting for room until `deadline` at most, and no longer once
// `stop` is set (looked at least every 100 ms). Returns how many bytes went out.
std::size_t write_within(const OutputDescriptor& out, std::string_view bytes,
                         std::chrono::steady_clock::time_point deadline,
                         const std::atomic<bool>& stop);

// As write_within to standard_output(), waiting `patience` at most: true when all went out.
bool write_standard_output(std::string_view bytes, std::chrono::milliseconds patience);

}  // namespace velkor::log
