/*
 * Lays out the program's folder tree under a root, finds the executable's folder, and creates
 * folders, turning filesystem errors into error text.
 */
#include "console/src/folders.h"

#include <fmt/format.h>

#include <system_error>

namespace velkor::console {

Folders Folders::under(const std::filesystem::path& root) {
  Folders f;
  f.root = root;
  f.apps = root / "apps";
  f.dev = root / "dev";
  f.data = root / "data";
  f.logs = root / "logs";
  f.db = root / "db";
  f.trust = root / "trust";
  f.cache = root / "cache";
  // The webview folder lies under cache, not directly under the root.
  f.webview = f.cache / "webview";
  return f;
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  // If /proc/self/exe cannot be read, the current working directory stands in for the executable's
  // folder.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

std::expected<void, std::string> create_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(fmt::format("创建目录失败 {}: {}", folder.string(), ec.message()));
  return {};
}

}  // namespace velkor::console
