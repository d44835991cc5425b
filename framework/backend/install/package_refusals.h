// The packages start-up refused: each package file of the apps folder that the last start-up
// load did not bring in, with the reason, kept in memory for the console's pages. Start-up
// replaces the whole list once its packages are settled; readers take a copy. Thread-safe: one
// mutex, held only while the list is copied or swapped.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::install {

// Why a package was refused, as far as what the operator does about it differs.
enum class RefusalKind {
  kUntrustedSigner,  // its signer's key is not in the trust store: trust it, then restart
  kBadSignature,     // the signature does not match its files
  kNameTaken,        // its app comes from another source (a store app, another package)
  kOther,            // anything else: the reason says what
};

// "untrusted_signer", "bad_signature", "name_taken", "other".
std::string_view refusal_kind_name(RefusalKind kind);

// The kind of a refusal text of install_package_to_cache (an unpack's or verification's text).
RefusalKind unpack_refusal_kind(std::string_view reason);

struct PackageRefusal {
  std::string file;    // the package's file name in the apps folder
  std::string reason;  // the refusal text, as logged
  RefusalKind kind = RefusalKind::kOther;

  bool operator==(const PackageRefusal&) const = default;
};

class PackageRefusals {
 public:
  void replace(std::vector<PackageRefusal> refusals);
  std::vector<PackageRefusal> list() const;

 private:
  mutable std::mutex mutex_;
  std::vector<PackageRefusal> refusals_;
};

}  // namespace velkor::install
