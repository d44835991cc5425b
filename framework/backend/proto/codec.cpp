#include "proto/codec.h"

#include <climits>
#include <string_view>

#include "core/utf8.h"

namespace velkor::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

enum class WireType : std::uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

const char* wire_type_name(WireType t) {
  switch (t) {
    case WireType::kVarint:
      return "Varint";
    case WireType::kSixtyFourBit:
      return "SixtyFourBit";
    case WireType::kLengthDelimited:
      return "LengthDelimited";
    case WireType::kStartGroup:
      return "StartGroup";
    case WireType::kEndGroup:
      return "EndGroup";
    case WireType::kThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "?";
}

struct Key {
  std::uint32_t field;
  WireType wire_type;
};

WireType wire_type_of(const FieldDescriptor& f) {
  switch (f.type()) {
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return WireType::kLengthDelimited;
    default:
      return WireType::kVarint;
  }
}

// Varints are at most ten bytes. Keys and length prefixes are 32-bit values that the stock
// parser reads from at most five bytes, however small the value; lengths must also stay below
// 2^31 - 16.
constexpr int kMaxVarintBytes = 10;
constexpr int kMaxKeyBytes = 5;
constexpr std::uint64_t kMaxLength = INT_MAX - 16;

// Reads one message from a byte range. Nested fields read from the whole
// buffer and are checked against their enclosing length afterwards, so a
// field that runs past its message's end is "delimited length exceeded" and
// one that runs past the buffer is "buffer underflow".
//
// Without a message to fill (m == nullptr) it only checks the bytes against the
// message type, with the same outcome and error text as when filling one.
class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> bytes) : data_(bytes.data()), end_(bytes.size()) {}

  bool merge_outermost(const Descriptor& d, Message* m) {
    while (pos_ < end_) {
      Key key;
      if (!read_key(key) || !merge_field(d, m, key, 0)) return false;
    }
    return true;
  }

  // True when a field number the message type does not have was skipped.
  bool saw_unknown_field() const { return saw_unknown_; }

  std::string error_text() const {
    std::string text = "failed to decode Protobuf message: ";
    for (const auto& entry : entries_) text += entry + ": ";
    text += reason_;
    return text;
  }

 private:
  bool fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  std::size_t remaining() const { return end_ - pos_; }

  // Reads a varint of at most `max_bytes` bytes.
  bool read_varint(std::uint64_t& value, int max_bytes = kMaxVarintBytes) {
    value = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos_ >= end_) return fail("invalid varint");
      const std::uint8_t b = data_[pos_++];
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        // The tenth byte may only carry the top bit of a 64-bit value.
        if (i == 9 && b > 1) return fail("invalid varint");
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool read_key(Key& key) {
    std::uint64_t raw;
    if (!read_varint(raw, kMaxKeyBytes)) return false;
    if (raw > UINT32_MAX) return fail("invalid key value: " + std::to_string(raw));
    const auto wire = static_cast<std::uint8_t>(raw & 7);
    if (wire > 5) return fail("invalid wire type value: " + std::to_string(wire));
    key.wire_type = static_cast<WireType>(wire);
    key.field = static_cast<std::uint32_t>(raw >> 3);
    if (key.field == 0) return fail("invalid tag value: 0");
    return true;
  }

  // Reads a length prefix and checks that the buffer holds that many bytes. Lengths above
  // kMaxLength only fit buffers of 2 GiB, which the stock parser does not take at all.
  bool read_length(std::size_t& len) {
    std::uint64_t raw;
    if (!read_varint(raw, kMaxKeyBytes)) return false;
    if (raw > remaining() || raw > kMaxLength) return fail("buffer underflow");
    len = static_cast<std::size_t>(raw);
    return true;
  }

  bool merge_field(const Descriptor& d, Message* m, const Key& key, int depth) {
    const FieldDescriptor* f = d.FindFieldByNumber(static_cast<int>(key.field));
    if (f == nullptr) {
      saw_unknown_ = true;
      return skip_field(key, depth);
    }
    if (merge_known(m, *f, key.wire_type, depth)) return true;
    const auto* oneof = f->real_containing_oneof();
    entries_.push_back(d.name() + "." + (oneof ? oneof->name() : f->name()));
    return false;
  }

  bool merge_known(Message* m, const FieldDescriptor& f, WireType wire, int depth) {
    const WireType expected = wire_type_of(f);
    if (wire != expected) {
      return fail(std::string("invalid wire type: ") + wire_type_name(wire) + " (expected " +
                  wire_type_name(expected) + ")");
    }
    switch (f.type()) {
      case FieldDescriptor::TYPE_MESSAGE: {
        if (depth + 1 > kMaxNesting) return fail("recursion limit reached");
        Message* child = nullptr;
        if (m != nullptr) {
          const Reflection& r = *m->GetReflection();
          child = f.is_repeated() ? r.AddMessage(m, &f) : r.MutableMessage(m, &f);
        }
        return merge_nested(*f.message_type(), child, depth + 1);
      }
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES: {
        std::size_t len;
        if (!read_length(len)) return false;
        const std::uint8_t* p = data_ + pos_;
        if (f.type() == FieldDescriptor::TYPE_STRING &&
            !core::is_valid_utf8({reinterpret_cast<const char*>(p), len})) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        pos_ += len;
        if (m == nullptr) return true;
        const Reflection& r = *m->GetReflection();
        std::string value(reinterpret_cast<const char*>(p), len);
        if (f.is_repeated()) {
          r.AddString(m, &f, std::move(value));
        } else {
          r.SetString(m, &f, std::move(value));
        }
        return true;
      }
      default:
        break;
    }
    std::uint64_t v;
    if (!read_varint(v)) return false;
    switch (f.type()) {
      case FieldDescriptor::TYPE_INT32:
        if (m != nullptr) m->GetReflection()->SetInt32(m, &f, static_cast<std::int32_t>(v));
        break;
      case FieldDescriptor::TYPE_INT64:
        if (m != nullptr) m->GetReflection()->SetInt64(m, &f, static_cast<std::int64_t>(v));
        break;
      case FieldDescriptor::TYPE_BOOL:
        if (m != nullptr) m->GetReflection()->SetBool(m, &f, v != 0);
        break;
      case FieldDescriptor::TYPE_ENUM:
        if (m != nullptr) m->GetReflection()->SetEnumValue(m, &f, static_cast<std::int32_t>(v));
        break;
      default:
        // The schema uses no other field type; a test guards this.
        return fail(std::string("unsupported field type ") + f.type_name());
    }
    return true;
  }

  bool merge_nested(const Descriptor& d, Message* m, int depth) {
    std::size_t len;
    if (!read_length(len)) return false;
    const std::size_t limit = pos_ + len;
    while (pos_ < limit) {
      Key key;
      if (!read_key(key) || !merge_field(d, m, key, depth)) return false;
    }
    if (pos_ != limit) return fail("delimited length exceeded");
    return true;
  }

  bool skip_bytes(std::size_t n) {
    if (n > remaining()) return fail("buffer underflow");
    pos_ += n;
    return true;
  }

  bool skip_field(const Key& key, int depth) {
    switch (key.wire_type) {
      case WireType::kVarint: {
        std::uint64_t ignored;
        return read_varint(ignored);
      }
      case WireType::kSixtyFourBit:
        return skip_bytes(8);
      case WireType::kThirtyTwoBit:
        return skip_bytes(4);
      case WireType::kLengthDelimited: {
        std::size_t len;
        if (!read_length(len)) return false;
        pos_ += len;
        return true;
      }
      case WireType::kStartGroup: {
        if (depth + 1 > kMaxNesting) return fail("recursion limit reached");
        for (;;) {
          Key inner;
          if (!read_key(inner)) return false;
          if (inner.wire_type == WireType::kEndGroup) {
            if (inner.field != key.field) return fail("unexpected end group tag");
            return true;
          }
          if (!skip_field(inner, depth + 1)) return false;
        }
      }
      case WireType::kEndGroup:
        return fail("unexpected end group tag");
    }
    return fail("invalid wire type");
  }

  const std::uint8_t* data_;
  std::size_t end_;
  std::size_t pos_ = 0;
  std::string reason_;
  std::vector<std::string> entries_;  // innermost first
  bool saw_unknown_ = false;
};

}  // namespace

std::expected<void, std::string> decode_message(std::span<const std::uint8_t> bytes,
                                                google::protobuf::Message& out) {
  out.Clear();
  const Descriptor& type = *out.GetDescriptor();
  // Bytes that pass the checks, with every field known to the type and of its wire type, mean
  // the same to the generated parser, which fills the message far faster than reflection.
  // Unknown fields (which it would keep) and anything it refuses go the reflective way.
  Decoder check(bytes);
  if (!check.merge_outermost(type, nullptr)) return std::unexpected(check.error_text());
  if (!check.saw_unknown_field() && bytes.size() <= static_cast<std::size_t>(INT_MAX) &&
      out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return {};
  }
  out.Clear();
  Decoder decoder(bytes);
  if (decoder.merge_outermost(type, &out)) return {};
  out.Clear();
  return std::unexpected(decoder.error_text());
}

std::expected<std::size_t, std::string> encoded_size(const google::protobuf::MessageLite& message) {
  const std::size_t size = message.ByteSizeLong();
  if (size > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected("message too large to encode: " + std::to_string(size) + " bytes");
  }
  return size;
}

void encode_sized(const google::protobuf::MessageLite& message, std::uint8_t* out) {
  message.SerializeWithCachedSizesToArray(out);
}

std::expected<std::vector<std::uint8_t>, std::string> encode(
    const google::protobuf::MessageLite& message) {
  auto size = encoded_size(message);
  if (!size) return std::unexpected(std::move(size.error()));
  std::vector<std::uint8_t> bytes(*size);
  encode_sized(message, bytes.data());
  return bytes;
}

}  // namespace velkor::proto
