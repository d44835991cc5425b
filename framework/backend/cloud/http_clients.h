// The HTTP clients of the cloud platform client: the certificate pinning of the built-in
// endpoint, the extra root-certificate file of any other endpoint, and the words in which a
// transport failure is told to the operator.
//
// A pinned client trusts only the given root certificates and none of the system's. Pinning
// fails closed: when a root cannot be decoded, or the client cannot be built with it, no client
// exists and every call through it fails; nothing falls back to the system's roots or to a
// client with other settings. A root-certificate file fails closed the same way: when it cannot
// be read or holds no usable certificate, no client exists.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qqapi/http.h"

namespace velkor::cloud {

// The message of the ERROR record logged when a pinned root cannot be decoded.
inline constexpr std::string_view kPinningFailedLog =
    "证书钉扎初始化失败（内嵌根解码错误），平台请求将全部失败";
// Why a call fails when its client could not be built.
inline constexpr std::string_view kPinningFailedText = "证书钉扎初始化失败（内嵌根解码错误）";
inline constexpr std::string_view kClientBuildFailedText = "平台 HTTP 客户端创建失败: {}";
// The message of the ERROR record logged when the root-certificate file cannot be used; the
// reason is the record's field `reason`.
inline constexpr std::string_view kCaFileFailedLog = "平台根证书文件不可用，平台请求将全部失败";
// The largest root-certificate file read (the system's whole bundle is about 200 KiB).
inline constexpr std::size_t kMaxCaFileBytes = 4 * 1024 * 1024;

// Which roots the platform's clients trust.
struct PlatformTrust {
  bool pinned = false;
  // Pinned: the PEM text of the only roots, or why they cannot be used. Otherwise: the PEM text
  // of roots trusted besides the system's (empty: none), or why the file cannot be used.
  std::expected<std::string, std::string> roots_pem;
};

// With `pin`, the PEM of `roots` (each the standard Base64 of a DER certificate, trimmed of
// white space first). A root that is not canonical Base64 gives kPinningFailedText and logs
// kPinningFailedLog at ERROR (once per call); one that is not a certificate gives
// kClientBuildFailedText with the reason. Without `pin`: the system's roots.
PlatformTrust platform_trust(bool pin, const std::vector<std::string>& roots);

// The system's roots and the certificates of the PEM file `ca_file` (none when the path is
// empty). Reads the file once; a file that cannot be read, is not a regular file, passes
// kMaxCaFileBytes or holds no certificate (or a broken one) gives the reason, naming the file,
// and logs kCaFileFailedLog at ERROR.
PlatformTrust platform_trust_with_file(const std::filesystem::path& ca_file);

// An HTTP client and the limits of its requests.
struct PlatformHttp {
  std::shared_ptr<const qqapi::HttpClient> client;
  qqapi::HttpLimits limits;
};

// A client whose requests take at most `timeout` in all (connecting at most 10 s of it), which
// reads replies up to kMaxReplyBytes and trusts what `trust` says; fails with the trust's error.
std::expected<PlatformHttp, std::string> build_platform_http_client(
    std::chrono::milliseconds timeout, const PlatformTrust& trust);

// Why an exchange failed in transport, for the operator: the common failures (name lookup,
// connection, time limit, TLS handshake and certificate checks) in Chinese words that say what
// to do, for a `pinned` client or one that trusts the system's roots; any other failure in the
// transport's own words.
std::string transport_failure_text(const qqapi::HttpError& error, bool pinned);

}  // namespace velkor::cloud
