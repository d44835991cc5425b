#include "console/src/app/location.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "console/src/app/private_files.h"
#include "core/fs.h"
#include "os/own_entry.h"

namespace velkor::console {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMoveHint =
    "请将程序所在的文件夹移动到普通目录（如 /srv/velkor 或 ~/velkor）后重新启动。";

fs::path normal(const fs::path& p) {
  auto n = p.lexically_normal();
  // "/a/b/" normalises to "/a/b/" (an empty last part); drop it.
  if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
  return n;
}

std::optional<fs::path> absolute_env_path(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  fs::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// `p` with every link resolved (the part that does not exist taken as written), or none when
// it cannot be resolved.
std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

std::optional<std::string> env(const char* name) {
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

// `text` as one word for a POSIX shell: as it is when it holds only characters the shell
// takes literally, otherwise in single quotes (a single quote inside written as '\'').
std::string shell_quoted(std::string_view text) {
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._-+,:@%") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::mutex g_root_mutex;
std::optional<fs::path> g_root;

}  // namespace

LocationEnv LocationEnv::from_process() {
  return {.home = env("HOME"), .xdg_desktop_dir = env("XDG_DESKTOP_DIR")};
}

bool path_is_within(const fs::path& folder, const fs::path& candidate) {
  if (!candidate.is_absolute() || !folder.is_absolute()) return false;
  const auto f = normal(folder);
  const auto c = normal(candidate);
  auto fi = f.begin();
  for (auto ci = c.begin(); ci != c.end(); ++ci, ++fi) {
    if (fi == f.end() || *fi != *ci) return false;
  }
  return true;
}

std::expected<fs::path, std::string> check_program_location(const fs::path& exe,
                                                            const LocationEnv& env) {
  const auto exe_path = normal(exe);
  if (!exe_path.has_relative_path() || exe_path.parent_path().empty()) {
    return std::unexpected("程序路径异常（无父目录）");
  }
  const auto root = exe_path.parent_path();
  if (!root.has_relative_path()) {
    return std::unexpected(fmt::format(
        "程序不能直接放在文件系统根目录（{}）。\n\n请新建一个文件夹（如 /srv/velkor），把 "
        "velkor 移进去后再启动。",
        root.string()));
  }

  std::vector<fs::path> desktops;
  if (const auto home = absolute_env_path(env.home)) {
    desktops.push_back(*home / "Desktop");
    desktops.push_back(*home / "桌面");
  }
  if (const auto xdg = absolute_env_path(env.xdg_desktop_dir)) desktops.push_back(*xdg);
  // The executable's path comes with its links resolved (/proc/self/exe) while HOME and
  // XDG_DESKTOP_DIR may go through links: compare the resolved forms as well.
  const auto resolved_root = resolved(root);
  for (const auto& desktop : desktops) {
    const auto resolved_desktop = resolved(desktop);
    const bool within_resolved =
        resolved_root && resolved_desktop && path_is_within(*resolved_root, *resolved_desktop);
    if (path_is_within(root, desktop) || within_resolved) {
      return std::unexpected(fmt::format("程序不能放在桌面。\n\n{}", kMoveHint));
    }
  }

  for (const auto folder : kSystemFolders) {
    if (path_is_within(root, fs::path(folder))) {
      return std::unexpected(
          fmt::format("程序不能放在系统目录（{}）下。\n\n{}", folder, kMoveHint));
    }
  }
  return root;
}

std::expected<void, std::string> check_program_folder_writers(const fs::path& root) {
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0 || !os::others_can_write(info)) return {};
  return std::unexpected(
      fmt::format("程序目录可被其他用户写入：{}\n\n请执行以下命令去掉其他用户的写权限后重新启动：\n"
                  "chmod go-w {}",
                  root.string(), shell_quoted(root.string())));
}

std::string unwritable_folder_text(const fs::path& root) {
  return fmt::format(
      "当前目录不可写：{}\n\n请将程序移动到可写的普通文件夹（如 ~/velkor）后重新启动。",
      root.string());
}

std::expected<std::optional<os::SetAside>, std::string> prepare_program_folder(
    const fs::path& root) {
  // The probe is created anew and never opened through a link: whatever stands at its name
  // (left by a run that was killed, or put there by someone else) is removed, not written; a
  // folder there is set aside.
  const auto probe = root / kWriteProbeName;
  const auto create = [&] {
    return ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  };
  std::optional<os::SetAside> set_aside;
  int fd = create();
  struct stat info {};
  if (fd < 0 && errno == EEXIST && ::lstat(probe.c_str(), &info) == 0) {
    std::optional<std::string> reason = os::foreign_entry_reason(info);
    if (!reason && !S_ISREG(info.st_mode)) reason = std::string(os::entry_kind_text(info.st_mode));
    const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return std::unexpected(unwritable_folder_text(root));
    // A folder, or a file not of the program's own, is moved aside; the program's own file (a
    // killed run's probe), a link or a special file is deleted.
    const bool kept = S_ISDIR(info.st_mode) || (S_ISREG(info.st_mode) && reason);
    const mode_t type = kept ? info.st_mode : mode_t{S_IFLNK};
    auto aside = os::set_aside_at(dir, std::string(kWriteProbeName), type);
    ::close(dir);
    if (!aside) {
      const int error = aside.error().value();
      if (error == EACCES || error == EPERM || error == EROFS) {
        return std::unexpected(unwritable_folder_text(root));
      }
      return std::unexpected(cleaning_failure_text({probe, aside.error().message()}));
    }
    if (reason) {
      set_aside = os::SetAside{probe, aside->empty() ? fs::path() : root / *aside,
                               std::move(*reason), info.st_uid};
    }
    fd = create();
  }
  const bool written = fd >= 0 && ::close(fd) == 0;
  const bool deleted = written && ::unlink(probe.c_str()) == 0;
  std::error_code ec;
  if (!written || !deleted) {
    return std::unexpected(unwritable_folder_text(root));
  }
  for (const auto folder : kProgramFolders) {
    ec = core::create_private_folders(root / folder);
    if (ec) {
      return std::unexpected(fmt::format("初始化目录失败：{}\n\n{}", ec.message(), root.string()));
    }
  }
  return set_aside;
}

std::expected<fs::path, std::string> running_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("无法定位程序路径: {}", ec.message()));
  return exe;
}

void record_app_root(const fs::path& root) {
  std::lock_guard lock(g_root_mutex);
  if (!g_root) g_root = root;
}

fs::path app_root_dir() {
  std::lock_guard lock(g_root_mutex);
  return g_root.value_or(fs::path("."));
}

void exit_with_location_error(std::string_view text) {
  std::fprintf(stderr, "VelkorBot 无法在此位置运行\n%.*s\n", static_cast<int>(text.size()),
               text.data());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace velkor::console
