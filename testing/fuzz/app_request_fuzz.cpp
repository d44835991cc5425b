// The strict reader of app requests against the stock protobuf parser: both accept or both
// refuse, and what they accept has the same fields (the stock parser's unknown fields aside).
// Three differences are by design, all refusals of the strict reader that the stock parser
// accepts: a known field written with another wire type ("invalid wire type: A (expected B)"),
// which the stock parser keeps as an unknown field; a five-byte key above 32 bits ("invalid key
// value: N"); and a ten-byte varint value with bits beyond 64 ("invalid varint"). The stock
// parser drops the excess bits of the last two.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdint>
#include <span>

#include "proto/codec.h"
#include "testing/fuzz/fuzz_support.h"

namespace {

velkor::fuzz::Reach both_accepted("a request accepted by both readers");

}  // namespace

// The host reads a request of any length an app hands it: 16 MiB stands for a large one.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  return velkor::fuzz::use_input_cap(argc, argv, 16u << 20);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  // The stock parser logs every string that is not UTF-8; the verdict is what counts here.
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  auto ours = proto::decode_ffi_request(std::span(data, size));
  proto::v2::FfiRequest stock;
  const bool accepted = stock.ParseFromArray(data, static_cast<int>(size));
  if (accepted && !ours) {
    const std::string& why = ours.error();
    const bool by_design = (why.find("invalid wire type: ") != std::string::npos &&
                            why.find(" (expected ") != std::string::npos) ||
                           why.find("invalid key value: ") != std::string::npos ||
                           why.ends_with("invalid varint");
    if (by_design) return 0;
  }
  if (accepted != ours.has_value()) {
    std::fprintf(stderr, "ours: %s\n", ours ? "accepted" : ours.error().c_str());
    fuzz::fail("the strict reader and the stock parser disagree on acceptance");
  }
  if (!ours) return 0;
  both_accepted();
  stock.DiscardUnknownFields();
  if (!google::protobuf::util::MessageDifferencer::Equals(*ours, stock))
    fuzz::fail("the strict reader and the stock parser read different fields");
  // What was read encodes, and the encoding reads back the same.
  auto bytes = proto::encode(*ours);
  if (!bytes) fuzz::fail("an accepted request does not encode");
  auto again = proto::decode_ffi_request(*bytes);
  if (!again || !google::protobuf::util::MessageDifferencer::Equals(*ours, *again))
    fuzz::fail("an encoded request does not read back the same");
  return 0;
}
