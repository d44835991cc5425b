// The download of a store package: streamed to a partial file in the apps folder under limits
// of its own, its SHA-256 computed on the way. Blocking.
//
// The request asks for no encryption (the package is signed and its digest is checked); a
// reply that says it is encrypted anyway is refused, so an envelope is never hashed or
// installed. The partial file is held under an exclusive flock for as long as the result
// lives, so a recovery running beside it (remove_stale_partial_downloads) leaves it alone; it
// is removed on every failure and when the result is dropped without being moved away.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/client.h"

namespace velkor::cloud {

inline constexpr std::uint64_t kMaxPackageBytes = 209'715'200;  // 200 MiB
inline constexpr std::string_view kPackageTooLargeText = "分发包超过 200MB 上限";

struct StoreDownloadLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds stall{30'000};  // no byte received for this long ends the download
  std::uint64_t max_bytes = kMaxPackageBytes;
};

class DownloadedPackage {
 public:
  DownloadedPackage(std::filesystem::path file, int fd);
  DownloadedPackage(DownloadedPackage&& other) noexcept;
  DownloadedPackage& operator=(DownloadedPackage&&) = delete;
  ~DownloadedPackage();

  const std::filesystem::path& file() const { return file_; }
  // Called once the file has been moved to another name: it is no longer removed.
  void released() { file_.clear(); }

  std::string sha256;                        // lowercase hex of the bytes received
  std::optional<std::string> header_digest;  // x-vkp-sha256, when usable
  std::uint64_t size = 0;

 private:
  std::filesystem::path file_;
  int fd_ = -1;
};

// GET /api/v1/store/apps/<key>/download/content with the bearer token, signed when a signing key
// is stored. Failures: "尚未登录平台账号", "无法连接平台服务: <why>", the platform's
// /error/message or "平台服务返回 HTTP <n>", "下载中断: <why>" (cut off, stalled, or the partial
// file could not be written), kPackageTooLargeText, and an encrypted reply.
std::expected<DownloadedPackage, std::string> download_store_package(
    const PlatformClient& client, std::string_view key, const std::filesystem::path& apps_dir,
    const StoreDownloadLimits& limits);

}  // namespace velkor::cloud
