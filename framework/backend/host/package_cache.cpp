/*
 * Picks the package file for an app out of a folder listing. find_app_package filters entries
 * through is_package_file and the set-aside name check, then keeps the byte-wise greatest matching
 * path. same_path compares that optional result with a known path.
 */
#include "host/package_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "core/ascii.h"
#include "core/utf8.h"
#include "os/own_entry.h"

namespace velkor::host {

namespace fs = std::filesystem;

bool is_package_file(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_regular_file(ec)) return false;
  const std::string ext = entry.path().extension().string();
  // extension() includes the dot, so only a four-byte ".vkp" in any ASCII case matches.
  return ext.size() == 4 && core::ascii_iequals(ext, ".vkp");
}

std::optional<fs::path> find_app_package(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  std::optional<fs::path> best;
  const std::string prefix = fmt::format("{}-", name);
  // A listing error ends the loop, and the function then returns none even if a candidate was
  // already found.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    if (!is_package_file(*it) || os::is_set_aside_name(file.filename().string())) continue;
    const std::string stem = file.stem().string();
    if (!core::is_valid_utf8(stem) || !(stem == name || stem.starts_with(prefix))) continue;
    if (!best || file.native() > best->native()) best = file;
  }
  if (ec) return std::nullopt;
  return best;
}

bool same_path(const std::optional<fs::path>& a, const fs::path& b) { return a && *a == b; }

}  // namespace velkor::host
