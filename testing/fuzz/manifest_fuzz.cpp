// The manifest reader, the checks an app must pass and the writer of manifests the framework
// edits: what the reader accepts must be written and read back unchanged.
#include <cstdint>

#include "manifest/manifest.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

velkor::fuzz::Reach parsed("a manifest parsed");
velkor::fuzz::Reach read_back("a manifest file read, written and read back");

}  // namespace

// A manifest is read only up to 256 KiB, in a package or a developer's folder.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return velkor::fuzz::use_input_cap(argc, argv, 256u << 10);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view text = fuzz::as_text(data, size);
  auto manifest = manifest::parse_manifest(text);
  if (manifest) {
    parsed();
    (void)manifest::validate_manifest(*manifest);
  }

  fuzz::write_file(fuzz::scratch_dir() / manifest::kManifestFileName, text);
  auto object = manifest::read_manifest_object(fuzz::scratch_dir());
  if (!object) return 0;
  if (auto entry = object->find("entry"); entry != object->end())
    (void)manifest::deserialize_manifest_entry(*entry);
  auto written = manifest::serialize_manifest(*object);
  if (!written) return 0;
  fuzz::write_file(fuzz::scratch_dir() / manifest::kManifestFileName, *written);
  auto again = manifest::read_manifest_object(fuzz::scratch_dir());
  if (!again) fuzz::fail("a written manifest does not read back");
  if (*again != *object) fuzz::fail("a written manifest reads back different");
  read_back();
  return 0;
}
