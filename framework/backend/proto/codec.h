// Encoding and decoding of the app interface messages (proto/app.proto).
//
// Decoding follows the standard wire rules strictly and reports the first
// fault as one text:
//   "failed to decode Protobuf message: " + entries + reason
// with one entry "Message.field: " per enclosing field, innermost first (a
// member of a oneof is named by its oneof). Reasons: "invalid varint",
// "invalid key value: N", "invalid wire type value: N", "invalid tag value: 0",
// "invalid wire type: A (expected B)", "buffer underflow",
// "delimited length exceeded", "unexpected end group tag",
// "invalid string value: data is not UTF-8 encoded", "recursion limit reached"
// (more than 100 nested messages or groups).
// Keys and length prefixes are read as the stock parser reads them: from at
// most five bytes, so a longer (overlong) one is "invalid varint".
// Scalars keep the last value seen, repeated fields append, a message field
// seen twice is merged, a oneof keeps the member seen last. Unknown field
// numbers are skipped and not kept. On failure nothing of the input is kept.
//
// Encoding writes present fields in ascending field-number order; scalars at
// their default value are not written.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "proto/app.pb.h"

namespace velkor::proto {

namespace v2 = ::velkor::app::v2;

// Limit on nested messages (and skipped groups) below the outermost message.
inline constexpr int kMaxNesting = 100;

// Replaces the contents of `out` with the message decoded from `bytes`. On
// failure `out` is left empty and the error text is returned.
std::expected<void, std::string> decode_message(std::span<const std::uint8_t> bytes,
                                                google::protobuf::Message& out);

template <typename T>
std::expected<T, std::string> decode(std::span<const std::uint8_t> bytes) {
  T message;
  if (auto r = decode_message(bytes, message); !r) return std::unexpected(std::move(r.error()));
  return message;
}

// The request an app passed to the host call. An empty buffer gives a request
// without a kind.
inline std::expected<v2::FfiRequest, std::string> decode_ffi_request(
    std::span<const std::uint8_t> bytes) {
  return decode<v2::FfiRequest>(bytes);
}

// The encoding of `message`, exactly as long as its encoded size. Fails only
// for messages of 2 GiB or more, which the wire format cannot hold. Encoding
// caches sizes inside the message: do not encode one message from two threads
// at once (encode once and share the bytes).
std::expected<std::vector<std::uint8_t>, std::string> encode(
    const google::protobuf::MessageLite& message);

// The same in two steps, for a caller that supplies the memory: the encoded size (failing as
// encode() does), then the encoding written to `out`, which holds that many bytes. Nothing may
// change the message in between.
std::expected<std::size_t, std::string> encoded_size(const google::protobuf::MessageLite& message);
void encode_sized(const google::protobuf::MessageLite& message, std::uint8_t* out);

}  // namespace velkor::proto
