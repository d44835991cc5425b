// velkor: the program entry.
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

}  // namespace

int main() {
  const auto db_dir = executable_dir() / "db";
  std::error_code ec;
  std::filesystem::create_directories(db_dir, ec);
  if (ec) {
    std::fprintf(stderr, "无法创建目录 %s: %s\n", db_dir.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
