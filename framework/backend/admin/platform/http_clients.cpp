/*
 * Turns Base64-encoded DER root certificates into one PEM bundle for pinning, then builds the
 * platform HTTP client from that trust, with a reply size cap and timeouts. The two steps run in
 * order: platform_trust produces either the PEM text or an error, and build_platform_http_client
 * copies that PEM into the client options or returns the stored error. No client is made from a
 * failed trust.
 */
#include "admin/platform/http_clients.h"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>

#include "admin/platform/reply.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/utf8.h"

namespace velkor::admin::platform {

namespace {

constexpr std::string_view kTarget = "velkor_admin::platform";
// Upper bound on the connect phase only. The total limit still comes from the caller's timeout.
constexpr std::chrono::milliseconds kMaxConnect{10'000};

// The PEM text of one DER certificate, or none when `der` is not exactly one certificate.
std::optional<std::string> der_to_pem(const std::string& der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const auto* p = begin;
  // d2i_X509 moves `p` past the bytes it consumed.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  std::optional<std::string> pem;
  // `p` must land exactly at the end of `der`. A valid certificate followed by trailing bytes, or
  // two certificates back to back, gives no PEM.
  if (cert != nullptr && p == begin + der.size()) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr && PEM_write_bio_X509(bio, cert) == 1) {
      char* data = nullptr;
      // The memory BIO's data is not NUL-terminated, so the length it returns sets the string
      // size.
      const long n = BIO_get_mem_data(bio, &data);
      pem.emplace(data, static_cast<std::size_t>(n));
    }
    BIO_free(bio);
  }
  X509_free(cert);
  return pem;
}

}  // namespace

PlatformTrust platform_trust(bool pin, const std::vector<std::string>& roots) {
  // Unpinned trust carries an empty PEM that build_platform_http_client never reads.
  if (!pin) return PlatformTrust{false, std::string()};
  std::vector<std::string> ders;
  for (const auto& root : roots) {
    // The log and the error text come from the first root that fails to decode or decodes to
    // nothing. Later roots are not looked at.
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
  // An empty `roots` list with pinning on fails rather than trusting nothing or the system's
  // roots.
  if (ders.empty()) return fail("没有内嵌根证书");
  std::string pem;
  for (const auto& der : ders) {
    auto one = der_to_pem(der);
    if (!one) return fail("内嵌根证书无法解析");
    // Each certificate's PEM block is appended in the order given.
    pem += *one;
  }
  return PlatformTrust{true, std::move(pem)};
}

std::expected<PlatformHttp, std::string> build_platform_http_client(
    std::chrono::milliseconds timeout, const PlatformTrust& trust) {
  qqapi::HttpClientOptions options;
  options.max_body_bytes = kMaxReplyBytes;
  if (trust.pinned) {
    if (!trust.roots_pem) return std::unexpected(trust.roots_pem.error());
    options.trusted_roots_pem = *trust.roots_pem;
  }
  // A zero or negative timeout becomes 1 ms. For example, 30 s gives connect 10 s and total 30 s;
  // 5 s gives connect 5 s and total 5 s.
  const auto total = std::max(timeout, std::chrono::milliseconds(1));
  qqapi::HttpLimits limits;
  limits.connect = std::min(total, kMaxConnect);
  limits.total = total;
  return PlatformHttp{std::make_shared<const qqapi::HttpClient>(std::move(options)), limits};
}

}  // namespace velkor::admin::platform
