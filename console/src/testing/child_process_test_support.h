// The real program as a child process in tests.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/eventually.h"

extern char** environ;

namespace velkor::test {

// A child process that is killed if the test leaves it running. Its standard output and error
// both go to `output` (unless ChildOptions::stdout_fd says otherwise); it starts in the folder of
// `exe`.
struct ChildOptions {
  // Drops CAP_DAC_OVERRIDE from the child's bounding set when the test holds it (root), so that
  // file modes bind the child then too; a process without it (an ordinary user) has no such
  // override to lose, and no right to change its bounding set.
  bool without_dac_override = false;
  // The command line after the program's name: headless unless a test asks for a shell.
  std::vector<std::string> args = {"--shell", "none"};
  // The soft limit of open files the child starts with (the test's own when not set).
  std::optional<rlim_t> open_file_limit{};
  // Where standard output goes instead of `output`, when not -1 (a pipe's end, say).
  int stdout_fd = -1;
  // The account the child runs as, with the group of the same number and no other groups
  // (a test running as root starts the program as an ordinary user so).
  std::optional<uid_t> account{};
};

class Child {
 public:
  Child(const std::filesystem::path& exe, const std::filesystem::path& output,
        ChildOptions options = {}) {
    const std::string folder = exe.parent_path().string();
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (auto& arg : options.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The output is emptied before the child exists, so that what a test reads after this
    // constructor is never an earlier child's.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    // Only system calls between fork and exec: the parent has threads.
    const int out = options.stdout_fd >= 0 ? options.stdout_fd : fd;
    if (fd < 0 || ::dup2(out, 1) < 0 || ::dup2(fd, 2) < 0 || ::chdir(folder.c_str()) != 0) {
      ::_exit(127);
    }
    if (options.without_dac_override && holds_dac_override() &&
        ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0) {
      ::_exit(126);
    }
    if (options.account && (::setgroups(0, nullptr) != 0 || ::setgid(*options.account) != 0 ||
                            ::setuid(*options.account) != 0)) {
      ::_exit(124);
    }
    if (options.open_file_limit) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = std::min(*options.open_file_limit, limit.rlim_max);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
    }
    // A copy the test has just written is refused (ETXTBSY) while a child that another thread
    // forked meanwhile still holds it open for writing, until that child execs: tried again
    // for up to 10 s.
    for (int attempt = 0; attempt < 500; ++attempt) {
      ::execve(exe.c_str(), argv.data(), environ);
      if (errno != ETXTBSY) break;
      const timespec pause{0, 20'000'000};
      ::nanosleep(&pause, nullptr);
    }
    ::_exit(127);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The wait status once the process has ended, waiting at most `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    eventually(
        [&] {
          int status = 0;
          if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        limit);
    return status_;
  }
  bool running() { return !wait(std::chrono::milliseconds(0)).has_value(); }
  pid_t pid() const { return pid_; }

 private:
  // Whether the calling process holds CAP_DAC_OVERRIDE among its effective capabilities (a
  // system call alone, so that a child may ask between fork and exec).
  static bool holds_dac_override() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    return ::syscall(SYS_capget, &header, data) == 0 &&
           (data[0].effective & (1u << CAP_DAC_OVERRIDE)) != 0;
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace velkor::test
