/*
 * Installs a signed package into the host's package cache and can load the installed app.
 * install_package_to_cache finds the cache folder from the package, unloads every app whose source
 * is that folder, and refuses while a library from it is still mapped. Only then does it verify
 * and unpack. install_and_load wraps it with an optional check of the manifest's app name and a
 * load_app on the unpacked folder. Both take host.lock_app_changes(), so the inner call takes it
 * again while the outer call still holds it.
 */
#include "install/install.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "core/utf8.h"
#include "host/apps.h"
#include "host/loader.h"
#include "host/package_cache.h"
#include "os/shared_library.h"
#include "vkp/format.h"

namespace velkor::install {

std::expected<vkp::UnpackedPackage, std::string> install_package_to_cache(
    host::AppHost& host, const std::filesystem::path& package) {
  // Held to the end of the function, so no load or unload can slip in between the unloads below
  // and the unpack.
  const auto changing = host.lock_app_changes();
  auto cache_dir = vkp::cache_dir_for_package(host.apps_dir(), package);
  if (!cache_dir) return std::unexpected(cache_dir.error());
  for (const auto& entry : host.list_apps()) {
    // The unload's result is dropped. Whatever stays mapped afterwards is caught by the check that
    // follows.
    if (host::same_path(entry->source(), *cache_dir)) (void)host::unload_app(host, entry->name());
  }
  // Unpacking over a library still mapped (its shutdown pending, or a resident app) would let
  // the next load find the old copy under the new files' name.
  if (os::library_mapped_from(*cache_dir)) {
    return std::unexpected(
        fmt::format("旧实例的动态库尚未卸载（shutdown 未完成或为常驻应用），暂不能覆盖安装: {}",
                    cache_dir->string()));
  }
  return vkp::unpack_and_verify_package(package, host.apps_dir(), host.trust_dir());
}

namespace {

std::expected<vkp::UnpackedPackage, std::string> install_and_load(
    host::AppHost& host, const std::filesystem::path& package,
    std::optional<std::string_view> app) {
  // Held across the unpack and the load, so no other app change lands between the two.
  const auto changing = host.lock_app_changes();
  auto unpacked = install_package_to_cache(host, package);
  if (!unpacked) return unpacked;
  // Runs only when a name was asked for. The name it compares comes from the verified manifest,
  // and the check comes before load_app, so a running app with that manifest name is neither
  // unloaded nor replaced.
  if (app && unpacked->name != *app) {
    // Errors from the removal are ignored: the refusal is returned either way.
    std::error_code ignored;
    std::filesystem::remove_all(unpacked->dir, ignored);
    return std::unexpected(package_name_mismatch_text(package, unpacked->name, *app));
  }
  // On a failed load the unpacked files stay in the cache, and apps unloaded above stay unloaded.
  if (auto loaded = host::load_app(host, unpacked->dir); !loaded) {
    return std::unexpected(loaded.error());
  }
  return unpacked;
}

}  // namespace

std::expected<vkp::UnpackedPackage, std::string> install_and_load_package(
    host::AppHost& host, const std::filesystem::path& package) {
  return install_and_load(host, package, std::nullopt);
}

std::expected<vkp::UnpackedPackage, std::string> install_and_load_package(
    host::AppHost& host, const std::filesystem::path& package, std::string_view app) {
  return install_and_load(host, package, app);
}

std::string package_name_mismatch_text(const std::filesystem::path& package, std::string_view name,
                                       std::string_view app) {
  return fmt::format("分发包 {} 声明的应用名 {} 与请求的 {} 不一致，已拒绝",
                     package.filename().string(), core::quote_escaped(name),
                     core::quote_escaped(app));
}

}  // namespace velkor::install
