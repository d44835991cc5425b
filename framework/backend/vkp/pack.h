// Packing a developer app folder into a signed package with the local developer key.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "vkp/ed25519.h"
#include "vkp/format.h"

namespace velkor::vkp {

struct PackOutcome {
  std::filesystem::path vkp_path;
  std::string name;              // the manifest's trimmed name
  std::string version;           // the manifest's trimmed version
  std::uint64_t file_count = 0;  // app files, the two control files not counted
  std::string key_id;
};

struct CollectedFile {
  std::string package_path;
  std::filesystem::path disk_path;
};

// Packs `app_dir` into <out_dir>/<name>-<version>.vkp signed with the developer key of
// `trust_dir` (created on first use). The file name must pass the package cache's stem rule and
// the package must stay within the unpack limits. Error texts for display.
std::expected<PackOutcome, std::string> pack_app_package(
    const std::filesystem::path& app_dir, const std::filesystem::path& out_dir,
    const std::filesystem::path& trust_dir, const core::Clock& clock = core::Clock::system());

// Hashes, signs and writes the package of `app_dir` to `out_file` (replaced as a whole when the
// archive is complete). Returns the number of app files.
PackageResult<std::uint64_t> write_signed_package(const std::filesystem::path& app_dir,
                                                  const std::filesystem::path& out_file,
                                                  const SigningKey& key,
                                                  const core::Clock& clock = core::Clock::system());

// Appends the app files below `folder` (links followed, a folder already on the walk path
// skipped) with their package paths relative to `root`, each folder's entries in ascending
// byte order of their names. Leaves out "manifest.json", "signature.json" and "*.vkp".
PackageResult<void> collect_package_files(const std::filesystem::path& root,
                                          const std::filesystem::path& folder,
                                          std::vector<CollectedFile>& files);

}  // namespace velkor::vkp
