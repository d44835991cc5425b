// Package unpacking from ZIP bytes: the archive listing, whole-entry reads under a cap, and
// the verified extraction, which must refuse what it cannot verify without leaving its target.
#include <cstdint>
#include <filesystem>

#include "testing/fuzz/fuzz_support.h"
#include "vkp/archive.h"
#include "vkp/trust.h"
#include "vkp/unpack.h"

namespace {

velkor::fuzz::Reach opened("an archive opened");
velkor::fuzz::Reach entry_read("an entry read whole");

}  // namespace

// A package may unpack to this much; a stored archive is as large.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return velkor::fuzz::use_input_cap(argc, argv, velkor::vkp::kMaxTotalBytes);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const auto package = fuzz::scratch_dir() / "input.vkp";
  const auto target = fuzz::scratch_dir() / "unpacked";
  fuzz::write_file(package, fuzz::as_text(data, size));

  if (auto archive = vkp::ArchiveReader::open(package)) {
    opened();
    const auto count = archive->entry_count();
    bool read_one = false;
    for (std::uint64_t i = 0; i < count && i < 64; ++i) {
      auto entry = archive->entry(i);
      if (!entry) continue;
      if (vkp::read_zip_entry(*archive, entry->name, 1 << 20)) read_one = true;
    }
    if (read_one) entry_read();
  }

  const vkp::TrustStore no_keys;
  auto head = vkp::extract_verified_package(package, target, no_keys);
  if (head) fuzz::fail("a package was accepted without a trusted key");
  std::error_code ec;
  if (std::filesystem::exists(target, ec)) fuzz::fail("a refused package left its target");
  return 0;
}
