#include "install/install.h"

#include "host/apps.h"
#include "host/loader.h"
#include "host/package_cache.h"
#include "vkp/format.h"

namespace velkor::install {

std::expected<vkp::UnpackedPackage, std::string> install_package_to_cache(
    host::AppHost& host, const std::filesystem::path& package) {
  auto cache_dir = vkp::cache_dir_for_package(host.apps_dir(), package);
  if (!cache_dir) return std::unexpected(cache_dir.error());
  for (const auto& entry : host.registry().snapshot()) {
    if (host::same_path(entry->source(), *cache_dir)) (void)host::unload_app(host, entry->name());
  }
  return vkp::unpack_and_verify_package(package, host.apps_dir(), host.trust_dir());
}

std::expected<vkp::UnpackedPackage, std::string> install_and_load_package(
    host::AppHost& host, const std::filesystem::path& package) {
  auto unpacked = install_package_to_cache(host, package);
  if (!unpacked) return unpacked;
  if (auto loaded = host::load_app(host, unpacked->dir); !loaded) {
    return std::unexpected(loaded.error());
  }
  return unpacked;
}

}  // namespace velkor::install
