#include "host/package_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/utf8.h"

namespace velkor::host {
namespace {

namespace fs = std::filesystem;

bool is_vkp(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext.size() != 4) return false;
  std::string lower = ext;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == ".vkp";
}

}  // namespace

std::optional<fs::path> find_package_file(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  std::optional<fs::path> best;
  const std::string prefix = fmt::format("{}-", name);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || !is_vkp(file)) continue;
    const std::string stem = file.stem().string();
    if (!core::is_valid_utf8(stem) || !(stem == name || stem.starts_with(prefix))) continue;
    if (!best || file.native() > best->native()) best = file;
  }
  if (ec) return std::nullopt;
  return best;
}

bool same_path(const std::optional<fs::path>& a, const fs::path& b) { return a && *a == b; }

}  // namespace velkor::host
