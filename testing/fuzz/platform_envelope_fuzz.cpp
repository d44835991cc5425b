// The opener of the cloud platform's sealed envelopes. The input is taken three ways, under one
// fixed payload key: as an envelope text, whose opening must seal back to exactly that text
// (the Base64 is canonical and the nonce is its first 12 bytes); as a reply body whose
// `payload` member is opened; and as a plain text, which must seal and open back to itself.
#include <cstdint>
#include <string>

#include "cloud/crypto.h"
#include "cloud/reply.h"
#include "core/base64.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

velkor::fuzz::Reach envelope_opened("an envelope opened");

}  // namespace

// An envelope is at most a whole reply.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return velkor::fuzz::use_input_cap(argc, argv, velkor::cloud::kMaxReplyBytes);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::cloud;
  namespace fuzz = velkor::fuzz;
  static const std::string key = derive_payload_key("fuzz-sign-key", "vk1");
  const std::string_view input = fuzz::as_text(data, size);

  if (auto opened = open_platform_payload(key, input)) {
    envelope_opened();
    const auto raw = velkor::core::base64_decode(input);
    if (!raw) fuzz::fail("opened an envelope that is not Base64");
    const auto again =
        seal_platform_payload(key, *opened, std::string_view(*raw).substr(0, kPayloadNonceBytes));
    if (!again || *again != input) fuzz::fail("an opened envelope does not seal back to itself");
  }
  // A key of the wrong length opens nothing.
  if (open_platform_payload(std::string_view(key).substr(1), input)) {
    fuzz::fail("opened with a 31-byte key");
  }

  (void)open_platform_payload(key, envelope_payload(parse_reply_json(input)));

  const std::string nonce(kPayloadNonceBytes, '\x5a');
  const auto sealed = seal_platform_payload(key, input, nonce);
  if (!sealed) fuzz::fail("sealing failed");
  const auto back = open_platform_payload(key, *sealed);
  if (!back || *back != input) fuzz::fail("a sealed text does not open to itself");
  return 0;
}
