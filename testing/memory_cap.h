// Runs a piece of a test in a child process whose address space is capped, so that code which
// needs far more memory than its input justifies fails the test instead of the machine.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <string>

namespace velkor::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocators keep freed blocks in quarantine or map shadow and bookkeeping of
// their own, so a cap sized for the program's needs measures the sanitizer instead: there the
// body runs without one (what it returns is still checked).
inline constexpr bool kAddressSpaceCapApplies = false;
#else
inline constexpr bool kAddressSpaceCapApplies = true;
#endif

// The virtual memory this process maps now, in bytes (0 when /proc cannot tell).
inline std::size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmSize:") {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// Runs `body` in a forked child that may map at most `headroom` bytes more than this process
// maps now (under a sanitizer: no cap). True when the child ran to the end and `body`
// returned true; false when it failed, ran out of memory (std::bad_alloc ends the child) or was
// killed. Call it from a test thread while no other thread of the test holds a lock the child
// could need.
template <typename Body>
bool runs_within(std::size_t headroom, Body&& body) {
  const std::size_t cap = mapped_bytes() + headroom;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const rlimit limit{cap, cap};
    if (kAddressSpaceCapApplies && ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    bool passed = false;
    try {
      passed = body();
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(passed ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velkor::test
