#include "os/process_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/errno_text.h"

extern char** environ;

namespace velkor::os {
namespace {

// The attributes and file actions of one spawn, released when it goes.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or the error number of the first step that failed.
  int prepare() {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int e = posix_spawnattr_setsigdefault(&attr_, &all)) return e;
    if (int e = posix_spawnattr_setsigmask(&attr_, &none)) return e;
    const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID;
    if (int e = posix_spawnattr_setflags(&attr_, flags)) return e;
    if (int e =
            posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) {
      return e;
    }
    return posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

}  // namespace

std::expected<void, std::string> spawn_detached(std::string_view program,
                                                std::span<const std::string> args) {
  const std::string name(program);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int e = setup.prepare()) return std::unexpected(core::errno_text(e));
  pid_t pid = 0;
  // glibc reports a failed exec (a program not found, say) as the result of the call.
  if (int e =
          posix_spawnp(&pid, name.c_str(), setup.actions(), setup.attr(), argv.data(), environ)) {
    return std::unexpected(core::errno_text(e));
  }
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child still runs; it stays a zombie once it ends.
  }
  return {};
}

}  // namespace velkor::os
