// File descriptor limits in tests: running out of descriptors on purpose, and raising the soft
// limit for a test that holds thousands of sockets.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>

namespace velkor::test {

// For as long as it lives, the next socket() or open() of this process fails with EMFILE: the
// soft limit of open files is lowered to the lowest free descriptor number (every descriptor
// below it is in use). The limit comes back when it goes. A descriptor that another thread
// closes meanwhile lets one open through, so use it while the process's other threads are idle
// or only wait.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest_free < 0) return;
    ::close(lowest_free);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    active_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

  // False when the limit could not be lowered (the test cannot show anything then).
  bool active() const { return active_; }

 private:
  rlimit saved_{};
  bool active_ = false;
};

// Raises this process's soft limit of open files to its hard limit (as the program does at
// start-up) and answers the limit now in force.
inline std::size_t raise_open_file_limit_to_hard() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace velkor::test
