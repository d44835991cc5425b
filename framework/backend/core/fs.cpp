#include "core/fs.h"

namespace velkor::core {

std::expected<std::filesystem::path, std::error_code> ensure_subdir(
    const std::filesystem::path& base, std::string_view name) {
  auto path = base / std::filesystem::path(name);
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  if (!std::filesystem::is_directory(path, ec)) {
    return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  }
  return path;
}

}  // namespace velkor::core
