// Verifying and unpacking a package into the package cache. Nothing reaches the cache before
// the signature, the file lists and the limits agree; files are extracted into a temporary
// folder beside the target, hashed on the way, and the folder is renamed into place only when
// every file matched.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "vkp/format.h"
#include "vkp/trust.h"

namespace velkor::vkp {

struct UnpackedPackage {
  std::string name;           // the manifest's trimmed name
  std::string version;        // the manifest's trimmed version, possibly empty
  std::filesystem::path dir;  // the app's folder in the package cache
};

// Unpacks `package` into <apps_dir>/.vkp-cache/<stem> (replacing what was there), verified
// against the trust store of `trust_dir`, checks min_framework and reduces the cached
// manifest's `entry` to this system's file. Error texts for display; on failure no cache
// folder is left for the package. First removes what extractions cut off by the end of an
// earlier process left in the cache, so callers run one install at a time (the host's
// lock_app_changes).
std::expected<UnpackedPackage, std::string> unpack_and_verify_package(
    const std::filesystem::path& package, const std::filesystem::path& apps_dir,
    const std::filesystem::path& trust_dir);

// The manifest head of `package` read as its extraction reads it (entry list, limits, one
// manifest.json), without the signature: enough to refuse a package for the app it names
// before anything is written, never to accept one (only extraction vouches for the bytes).
PackageResult<ManifestHead> read_package_head(const std::filesystem::path& package);

// Verifies `package` against `trust` and extracts it to `target`, which must not exist.
PackageResult<ManifestHead> extract_verified_package(const std::filesystem::path& package,
                                                     const std::filesystem::path& target,
                                                     const TrustStore& trust);

// Copies the folder tree `from` into `to` (created with its ancestors).
std::expected<void, std::error_code> copy_dir_tree(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);

}  // namespace velkor::vkp
