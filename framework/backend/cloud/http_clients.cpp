/*
 * Turns the cloud platform's trust settings into an HTTP client, and a transport failure into
 * advice for the operator. platform_trust decodes pinned Base64 DER roots into one PEM bundle, and
 * platform_trust_with_file reads and checks a PEM file. build_platform_http_client then gives that
 * PEM to the client, either as its only roots when pinned or as roots added to the system's. Every
 * failure travels as the error side of PlatformTrust::roots_pem, so the later build refuses with
 * that text instead of building some other client. transport_failure_text picks its wording from
 * the failure's cause and, for an untrusted certificate, from whether the client was pinned.
 */
#include "cloud/http_clients.h"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <system_error>

#include "cloud/reply.h"
#include "core/base64.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/utf8.h"

namespace velkor::cloud {

namespace {

// Log target of the ERROR records written here; session.cpp logs under the same text.
constexpr std::string_view kTarget = "velkor_admin::platform";
// Cap on the connect phase; a shorter total lowers it. For example, a 3 s timeout connects within
// 3 s, and a 30 s timeout connects within 10 s.
constexpr std::chrono::milliseconds kMaxConnect{10'000};

// The PEM text of one DER certificate, or none when `der` is not exactly one certificate.
std::optional<std::string> der_to_pem(const std::string& der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const auto* p = begin;
  // d2i_X509 moves p past the bytes it consumed. Comparing p with the end rejects anything after
  // the first certificate, such as two DER certificates joined together, so each entry must hold
  // exactly one.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  std::optional<std::string> pem;
  if (cert != nullptr && p == begin + der.size()) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr && PEM_write_bio_X509(bio, cert) == 1) {
      char* data = nullptr;
      // BIO_get_mem_data points into the BIO's own buffer without a terminating NUL, so its
      // returned length bounds the copy. The copy is made before BIO_free releases that buffer.
      const long n = BIO_get_mem_data(bio, &data);
      pem.emplace(data, static_cast<std::size_t>(n));
    }
    // Both free functions accept null, so this cleanup runs on every path, including a failed
    // parse or a failed BIO_new.
    BIO_free(bio);
  }
  X509_free(cert);
  return pem;
}

// Comparing with std::errc matches portable conditions whatever the native error value is; any
// other error falls back to the system's message. The size text is derived from the limit:
// 4*1024*1024 / (1024*1024) gives 4.
std::string read_error_text(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory) return "文件不存在";
  if (ec == std::errc::permission_denied) return "没有读取权限";
  if (ec == std::errc::invalid_argument || ec == std::errc::is_a_directory) return "不是普通文件";
  if (ec == std::errc::file_too_large) {
    return fmt::format("文件超过 {} MiB", kMaxCaFileBytes / (1024 * 1024));
  }
  return ec.message();
}

}  // namespace

// Every root is decoded before any is parsed. A Base64 fault anywhere therefore gives
// kPinningFailedText and one log record, even when an earlier root would fail to parse. An empty
// decode counts as a Base64 fault. pinned stays true on every failure, so the build refuses
// instead of trusting the system's roots.
PlatformTrust platform_trust(bool pin, const std::vector<std::string>& roots) {
  if (!pin) return PlatformTrust{false, std::string()};
  std::vector<std::string> ders;
  for (const auto& root : roots) {
    auto der = core::base64_decode(core::trim_unicode_space(root));
    if (!der || der->empty()) {
      log::error(kTarget, kPinningFailedLog);
      return PlatformTrust{true, std::unexpected(std::string(kPinningFailedText))};
    }
    ders.push_back(std::move(*der));
  }
  auto fail = [](std::string_view why) {
    return PlatformTrust{
        true, std::unexpected(fmt::format(fmt::runtime(kClientBuildFailedText), why))};
  };
  // Pinning to zero roots would trust nothing, so it is reported as a build failure.
  if (ders.empty()) return fail("没有内嵌根证书");
  std::string pem;
  for (const auto& der : ders) {
    auto one = der_to_pem(der);
    if (!one) return fail("内嵌根证书无法解析");
    // The PEM blocks are appended in the given order, forming one bundle.
    pem += *one;
  }
  return PlatformTrust{true, std::move(pem)};
}

PlatformTrust platform_trust_with_file(const std::filesystem::path& ca_file) {
  // An empty path means the system's roots alone: not pinned, no extra PEM. Failures below are
  // also unpinned, but their error side still stops the build.
  if (ca_file.empty()) return PlatformTrust{false, std::string()};
  auto fail = [&](std::string_view why) {
    std::string text = fmt::format("无法使用平台根证书文件 {}（VELKOR_PLATFORM_CA_FILE）: {}",
                                   ca_file.string(), why);
    log::error(kTarget, kCaFileFailedLog, {{"reason", text}});
    return PlatformTrust{false, std::unexpected(std::move(text))};
  };
  // The read is bounded by kMaxCaFileBytes, so an oversized file gives file_too_large instead of
  // being loaded.
  auto text = core::read_regular_file_at_most(ca_file, kMaxCaFileBytes);
  if (!text) return fail(read_error_text(text.error()));
  // check_pem_roots separates a certificate that will not parse (kBroken) from a file with no PEM
  // certificate at all. When the check passes, the file text is kept exactly as read.
  if (auto checked = qqapi::check_pem_roots(*text); !checked) {
    return fail(checked.error() == qqapi::PemRootsProblem::kBroken
                    ? "其中有无法解析的证书"
                    : "其中没有 PEM 格式的证书（以 -----BEGIN CERTIFICATE----- 开头的文本）");
  }
  return PlatformTrust{false, std::move(*text)};
}

std::expected<PlatformHttp, std::string> build_platform_http_client(
    std::chrono::milliseconds timeout, const PlatformTrust& trust) {
  qqapi::HttpClientOptions options;
  options.max_body_bytes = kMaxReplyBytes;
  // The error is checked first, so a failed trust is returned word for word and no client is ever
  // built on it.
  if (!trust.roots_pem) return std::unexpected(trust.roots_pem.error());
  // Pinned roots replace the system's; otherwise they are added to them, and an empty text adds
  // none.
  if (trust.pinned) {
    options.trusted_roots_pem = *trust.roots_pem;
  } else {
    options.extra_roots_pem = *trust.roots_pem;
  }
  // The total is clamped to at least 1 ms, so a zero or negative timeout still gives positive
  // limits. For example, 0 ms gives a total of 1 ms and a connect limit of 1 ms.
  const auto total = std::max(timeout, std::chrono::milliseconds(1));
  qqapi::HttpLimits limits;
  limits.connect = std::min(total, kMaxConnect);
  limits.total = total;
  // The client is shared and const, so copies of PlatformHttp use one client.
  return PlatformHttp{std::make_shared<const qqapi::HttpClient>(std::move(options)), limits};
}

std::string transport_failure_text(const qqapi::HttpError& error, bool pinned) {
  using Cause = qqapi::HttpError::Cause;
  // Only kTlsCertificate embeds the transport's message. kOther leaves the switch and returns that
  // message alone.
  switch (error.cause) {
    case Cause::kResolve:
      return "无法解析平台地址中的主机名：请检查平台地址（环境变量 VELKOR_PLATFORM_ENDPOINT）"
             "是否写对，以及本机的域名解析";
    case Cause::kConnect:
      return "连接被拒绝或无法到达：请确认平台服务已启动，地址与端口无误，且没有被防火墙拦截";
    case Cause::kTimeout:
      return "连接或等待响应超时：请检查网络与平台服务，稍后重试";
    case Cause::kTlsHandshake:
      return "TLS 握手失败：请确认平台地址以 https:// 开头，且该端口提供的是 HTTPS 服务";
    case Cause::kTlsUntrusted:
      // A pinned client accepts no other root, so the text points to certificate substitution. An
      // unpinned one points to VELKOR_PLATFORM_CA_FILE instead.
      if (pinned) {
        return "平台证书不是由程序内置的根证书签发，已拒绝连接：内置的平台地址只信任这两个根证书，"
               "请确认网络中没有代理或设备替换了证书";
      }
      return "平台证书不受信任（不是由本机信任的根证书签发）：自建平台请把签发它的根证书"
             "（PEM 文件）用环境变量 VELKOR_PLATFORM_CA_FILE 指定，然后重启程序";
    case Cause::kTlsExpired:
      return "平台证书已过期或尚未生效：请核对本机的日期与时间，或请平台管理员更换证书";
    case Cause::kTlsHostMismatch:
      return "平台证书与地址中的主机名不符：请让平台地址使用证书上登记的域名或 IP";
    case Cause::kTlsCertificate:
      return fmt::format("平台证书未通过校验（{}）：请平台管理员检查证书", error.message);
    case Cause::kOther:
      break;
  }
  return error.message;
}

}  // namespace velkor::cloud
