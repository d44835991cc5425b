/*
 * Sorts the refusal texts of package unpacking into kinds, gives each kind a stable name, and
 * keeps the list of packages refused at start-up. A kind is recognised when the text starts with
 * the verification prefix followed by a package error's display text. The list sits behind a
 * mutex: replace swaps it whole and list returns a copy.
 */
#include "install/package_refusals.h"

#include <string>
#include <utility>

#include "vkp/format.h"

namespace velkor::install {
namespace {

// The verification step's prefix of unpack_and_verify_package, before the package error's text.
constexpr std::string_view kVerifyFailed = "验签/解包失败: ";

// Compares only the beginning of the reason, so any details that follow the error's display text
// do not prevent a match.
bool starts_with_error(std::string_view reason, const vkp::PackageError& error) {
  if (!reason.starts_with(kVerifyFailed)) return false;
  return reason.substr(kVerifyFailed.size()).starts_with(error.display());
}

}  // namespace

std::string_view refusal_kind_name(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::kUntrustedSigner:
      return "untrusted_signer";
    case RefusalKind::kBadSignature:
      return "bad_signature";
    case RefusalKind::kNameTaken:
      return "name_taken";
    // kOther shares the fallback after the switch, so a value outside the enum also reads "other".
    case RefusalKind::kOther:
      break;
  }
  return "other";
}

RefusalKind unpack_refusal_kind(std::string_view reason) {
  // Probed with an empty signer; only the start of the reason is compared.
  if (starts_with_error(reason, vkp::PackageError::untrusted_signer(""))) {
    return RefusalKind::kUntrustedSigner;
  }
  if (starts_with_error(reason, vkp::PackageError::bad_signature())) {
    return RefusalKind::kBadSignature;
  }
  return RefusalKind::kOther;
}

void PackageRefusals::replace(std::vector<PackageRefusal> refusals) {
  std::lock_guard lock(mutex_);
  refusals_ = std::move(refusals);
}

std::vector<PackageRefusal> PackageRefusals::list() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so callers never touch the shared vector.
  return refusals_;
}

}  // namespace velkor::install
