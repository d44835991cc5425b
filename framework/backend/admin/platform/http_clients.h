// The HTTP clients of the cloud platform client, and the certificate pinning of the built-in
// endpoint.
//
// A pinned client trusts only the given root certificates and none of the system's. Pinning
// fails closed: when a root cannot be decoded, or the client cannot be built with it, no client
// exists and every call through it fails; nothing falls back to the system's roots or to a
// client with other settings.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qqapi/http.h"

namespace velkor::admin::platform {

// The message of the ERROR record logged when a pinned root cannot be decoded.
inline constexpr std::string_view kPinningFailedLog =
    "证书钉扎初始化失败（内嵌根解码错误），平台请求将全部失败";
// Why a call fails when its client could not be built.
inline constexpr std::string_view kPinningFailedText = "证书钉扎初始化失败（内嵌根解码错误）";
inline constexpr std::string_view kClientBuildFailedText = "平台 HTTP 客户端创建失败: {}";

// Which roots the platform's clients trust.
struct PlatformTrust {
  bool pinned = false;
  // Pinned: the PEM text of the pinned roots, or why they cannot be used.
  std::expected<std::string, std::string> roots_pem;
};

// With `pin`, the PEM of `roots` (each the standard Base64 of a DER certificate, trimmed of
// white space first). A root that is not canonical Base64 gives kPinningFailedText and logs
// kPinningFailedLog at ERROR (once per call); one that is not a certificate gives
// kClientBuildFailedText with the reason. Without `pin`: the system's roots.
PlatformTrust platform_trust(bool pin, const std::vector<std::string>& roots);

// An HTTP client and the limits of its requests.
struct PlatformHttp {
  std::shared_ptr<const qqapi::HttpClient> client;
  qqapi::HttpLimits limits;
};

// A client whose requests take at most `timeout` in all (connecting at most 10 s of it), which
// reads replies up to kMaxReplyBytes and trusts what `trust` says; fails with the trust's error.
std::expected<PlatformHttp, std::string> build_platform_http_client(
    std::chrono::milliseconds timeout, const PlatformTrust& trust);

}  // namespace velkor::admin::platform
