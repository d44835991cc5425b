/*
 * Tests the decoder and encoder declared in codec.h against hand-built wire bytes and against the
 * generated protobuf parser. Small helpers (cat, ld, encoded) assemble buffers. Table-driven tests
 * check each fault text with its field path, the nesting limit, overlong keys and lengths, merge
 * rules and the skipping of unknown fields. Filler uses reflection to set fields of the schema's
 * messages, every_branch_samples steps through oneof choices, and the round-trip test checks that
 * the fields reached cover the schema file. A seeded loop damages encoded requests and requires
 * anything accepted to match the stock parser once unknown fields are dropped.
 */
#include "proto/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>

namespace velkor::proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using Bytes = std::vector<std::uint8_t>;

// Every decode error starts with this text, so the tables below hold only what follows it.
constexpr std::string_view kPrefix = "failed to decode Protobuf message: ";

// Joins byte pieces in the given order, so a test can put whole fields one after another, for
// example two occurrences of the same kind.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A length-delimited field whose body is `body` (lengths below 16384).
Bytes ld(std::initializer_list<std::uint8_t> key, const Bytes& body) {
  // The key bytes are copied as given, so two-byte keys such as {0x8A, 0x01} work unchanged.
  Bytes out(key);
  // Lengths 0..127 take one byte. Larger lengths take two bytes: the low seven bits with the
  // continuation bit set (the cast keeps the low eight bits), then the rest. For example, 300
  // gives 0xAC then 0x02. From 16384 up a third byte would be needed, hence the limit above.
  if (body.size() < 128) {
    out.push_back(static_cast<std::uint8_t>(body.size()));
  } else {
    out.push_back(static_cast<std::uint8_t>(body.size() | 0x80));
    out.push_back(static_cast<std::uint8_t>(body.size() >> 7));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A failed encode is recorded as a non-fatal expectation and yields an empty buffer, so the
// calling test keeps running.
Bytes encoded(const Message& m) {
  auto bytes = encode(m);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(Bytes{});
}

// --- Faults -----------------------------------------------------------------

struct Fault {
  const char* name;
  Bytes bytes;
  std::string error;  // after the common prefix
};

// Each row is decoded as an FfiRequest and must fail with exactly the given text. The path lists
// the innermost field first, and a member of FfiRequest's oneof appears as FfiRequest.kind.
TEST(DecodeFfiRequest, ReportsEachFaultWithItsFieldPath) {
  const Fault faults[] = {
      {"truncated varint", {0x80}, "invalid varint"},
      {"varint of eleven bytes",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       "invalid varint"},
      {"tenth varint byte above 1",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
       "invalid varint"},
      {"key above 32 bits", {0x80, 0x80, 0x80, 0x80, 0x10}, "invalid key value: 4294967296"},
      {"key of six bytes", {0xAA, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}, "invalid varint"},
      {"length prefix of six bytes",
       {0x2A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       "FfiRequest.kind: invalid varint"},
      {"wire type 6", {0x0E}, "invalid wire type value: 6"},
      {"wire type 7", {0x0F, 0x00}, "invalid wire type value: 7"},
      {"field number 0", {0x02, 0x00}, "invalid tag value: 0"},
      {"kind member as varint",
       {0x08, 0x01},
       "FfiRequest.kind: invalid wire type: Varint (expected LengthDelimited)"},
      {"end-group key on a known field",
       {0x0C},
       "FfiRequest.kind: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"int64 sent length-delimited",
       {0x32, 0x02, 0x1A, 0x00},
       "KvSetRequest.ttl_seconds: FfiRequest.kind: invalid wire type: LengthDelimited "
       "(expected Varint)"},
      {"int32 sent as 64-bit",
       {0x42, 0x09, 0x19, 1, 2, 3, 4, 5, 6, 7, 8},
       "KvListRequest.limit: FfiRequest.kind: invalid wire type: SixtyFourBit (expected Varint)"},
      {"string sent as 32-bit",
       {0x2A, 0x05, 0x0D, 1, 2, 3, 4},
       "KvGetRequest.key: FfiRequest.kind: invalid wire type: ThirtyTwoBit "
       "(expected LengthDelimited)"},
      {"bool sent as start-group",
       {0x12, 0x01, 0x5B},
       "StreamSendMessageRequest.is_wakeup: FfiRequest.kind: invalid wire type: StartGroup "
       "(expected Varint)"},
      {"guild id not UTF-8", ld({0x0A}, ld({0x12}, ld({0x1A}, {0x0A, 0x01, 0xFF}))),
       "ChannelTarget.guild_id: Target.scene: SendMessageRequest.target: FfiRequest.kind: "
       "invalid string value: data is not UTF-8 encoded"},
      {"overlong UTF-8 in a repeated string",
       ld({0x0A}, ld({0x22}, ld({0x1A}, {0x12, 0x02, 0xC0, 0xAF}))),
       "TemplateParam.values: Markdown.params: SendMessageRequest.body: FfiRequest.kind: "
       "invalid string value: data is not UTF-8 encoded"},
      {"UTF-16 surrogate in UTF-8", ld({0x2A}, {0x0A, 0x03, 0xED, 0xA0, 0x80}),
       "KvGetRequest.key: FfiRequest.kind: invalid string value: data is not UTF-8 encoded"},
      {"string longer than the buffer",
       {0x2A, 0x03, 0x0A, 0x05, 0x61},
       "KvGetRequest.key: FfiRequest.kind: buffer underflow"},
      {"bytes longer than the buffer",
       {0x32, 0x03, 0x12, 0x05, 0x61},
       "KvSetRequest.value: FfiRequest.kind: buffer underflow"},
      {"message longer than the buffer", {0x2A, 0x05, 0x0A}, "FfiRequest.kind: buffer underflow"},
      {"field overruns its message",
       {0x2A, 0x02, 0x0A, 0x02, 0x61, 0x62},
       "FfiRequest.kind: delimited length exceeded"},
      {"varint overruns its message", cat({{0x42, 0x02, 0x18, 0x80}, {0x01}}),
       "FfiRequest.kind: delimited length exceeded"},
      {"truncated key inside a message", {0x7A, 0x01, 0x80}, "FfiRequest.kind: invalid varint"},
      {"stray end-group key", {0x8C, 0x01}, "unexpected end group tag"},
      {"group closed by another field", {0x8B, 0x01, 0x94, 0x01}, "unexpected end group tag"},
      {"unclosed group", {0x8B, 0x01, 0x08, 0x01}, "invalid varint"},
      {"unknown 64-bit field cut short inside a message",
       {0x7A, 0x04, 0x09, 1, 2, 3},
       "FfiRequest.kind: buffer underflow"},
      {"unknown 32-bit field cut short", {0x8D, 0x01, 1, 2}, "buffer underflow"},
      {"unknown length-delimited field cut short", {0x5A, 0x03, 0x00}, "buffer underflow"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    auto r = decode_ffi_request(f.bytes);
    // If decoding succeeds unexpectedly, the debug string shows what was decoded.
    ASSERT_FALSE(r.has_value()) << r->DebugString();
    EXPECT_EQ(r.error(), std::string(kPrefix) + f.error);
  }
}

// An FfiRequest with `levels` (3 or more) messages nested below it:
// SendMessageRequest, Ark, then ArkKv and ArkObj in turn.
Bytes ark_chain(int levels) {
  // The chain is built from the inside out. The loop wraps the empty innermost body once for each
  // level from `levels` down to 4, and three fixed wrappers then add levels 3, 2 and 1. For
  // example, levels = 5 gives a level-5 wrapper with key 0x0A inside a level-4 wrapper with key
  // 0x1A, both inside Ark.kv.
  Bytes body;
  for (int level = levels; level >= 4; --level) {
    // Odd levels: ArkKv in ArkObj.obj_kv (1); even levels: ArkObj in ArkKv.obj (3).
    body = ld({static_cast<std::uint8_t>(level % 2 ? 0x0A : 0x1A)}, body);
  }
  // ArkKv in Ark.kv (2), Ark in SendMessageRequest.ark (5), then kind send_message (1).
  return ld({0x0A}, ld({0x2A}, ld({0x12}, body)));
}

// With ark_chain(kMaxNesting), the deepest message sits exactly at the limit and must decode as
// the stock parser does. One more level must fail with the full path, which is checked at both
// ends because the middle only repeats.
TEST(DecodeFfiRequest, AcceptsHundredNestingLevelsAndRefusesMore) {
  const Bytes deepest_allowed = ark_chain(kMaxNesting);
  auto ok = decode_ffi_request(deepest_allowed);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  v2::FfiRequest reference;
  ASSERT_TRUE(reference.ParseFromArray(deepest_allowed.data(), deepest_allowed.size()));
  EXPECT_TRUE(MessageDifferencer::Equals(*ok, reference));

  auto too_deep = decode_ffi_request(ark_chain(kMaxNesting + 1));
  ASSERT_FALSE(too_deep.has_value());
  const std::string& e = too_deep.error();
  // The deepest level, 101, is odd, so the innermost entry is ArkObj.obj_kv.
  EXPECT_TRUE(e.starts_with(std::string(kPrefix) + "ArkObj.obj_kv: ArkKv.obj: ArkObj.obj_kv: "))
      << e;
  EXPECT_TRUE(e.ends_with(
      "ArkKv.obj: Ark.kv: SendMessageRequest.body: FfiRequest.kind: recursion limit reached"))
      << e;

  // Unknown groups count as nesting too.
  auto groups = [](int depth) {
    // Writes depth start-group keys followed by as many end-group keys, so the unknown groups nest
    // depth deep and close innermost first.
    Bytes b;
    for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x8B, 0x01});
    for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x8C, 0x01});
    return b;
  };
  EXPECT_TRUE(decode_ffi_request(groups(kMaxNesting)).has_value());
  auto too_many = decode_ffi_request(groups(kMaxNesting + 1));
  ASSERT_FALSE(too_many.has_value());
  // Groups are unknown fields, so no field entry comes before the reason.
  EXPECT_EQ(too_many.error(), std::string(kPrefix) + "recursion limit reached");
}

// `request` holds kv_get key "old" beforehand. The input claims five body bytes but holds four, so
// decoding fails, and an encoded size of zero shows that no field was left present.
TEST(DecodeMessage, LeavesNothingBehindOnFailure) {
  v2::FfiRequest request;
  request.mutable_kv_get()->set_key("old");
  auto r = decode_message(Bytes{0x2A, 0x05, 0x0A, 0x03, 0x61, 0x62}, request);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(request.ByteSizeLong(), 0u);
}

// Keys and length prefixes written longer than needed: the stock parser reads them from at
// most five bytes (a length's fifth byte below 8), and so does the decoder.
TEST(DecodeFfiRequest, OverlongKeysAndLengthsAreReadAsTheGeneratedParserReadsThem) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Whether the stock parser accepts the bytes. Each row is checked against ParseFromArray
    // before the decoder is compared, so the table stays true to it.
    bool accepted;
  };
  const Case cases[] = {
      {"kind key of two bytes", {0xAA, 0x00, 0x00}, true},
      {"kind key of five bytes", {0xAA, 0x80, 0x80, 0x80, 0x00, 0x00}, true},
      {"kind key of six bytes", {0xAA, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}, false},
      {"kind key of ten bytes",
       {0xAA, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00},
       false},
      {"kind length of five bytes", {0x2A, 0x80, 0x80, 0x80, 0x80, 0x00}, true},
      {"kind length of six bytes", {0x2A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false},
      {"kind length of ten bytes",
       {0x2A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       false},
      {"kind length with a fifth byte of 8", {0x2A, 0x80, 0x80, 0x80, 0x80, 0x08}, false},
      {"string length of five bytes", ld({0x2A}, {0x0A, 0x81, 0x80, 0x80, 0x80, 0x00, 'k'}), true},
      {"string length of six bytes", ld({0x2A}, {0x0A, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 'k'}),
       false},
      {"key of five bytes inside a message", ld({0x2A}, {0x8A, 0x80, 0x80, 0x80, 0x00, 0x01, 'k'}),
       true},
      {"key of six bytes inside a message",
       ld({0x2A}, {0x8A, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 'k'}), false},
      {"unknown field key of five bytes", {0xD8, 0x80, 0x80, 0x80, 0x00, 0x01}, true},
      {"unknown field key of six bytes", {0xD8, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01}, false},
      {"unknown field length of five bytes", {0x5A, 0x81, 0x80, 0x80, 0x80, 0x00, 0x00}, true},
      {"unknown field length of six bytes",
       {0x5A, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00},
       false},
      {"end-group key of five bytes", {0x8B, 0x01, 0x8C, 0x81, 0x80, 0x80, 0x00}, true},
      {"end-group key of six bytes", {0x8B, 0x01, 0x8C, 0x81, 0x80, 0x80, 0x80, 0x00}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v2::FfiRequest generated;
    // The generated parser is the reference for both acceptance and content.
    const bool stock = generated.ParseFromArray(c.bytes.data(), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(stock, c.accepted);
    auto ours = decode_ffi_request(c.bytes);
    ASSERT_EQ(ours.has_value(), c.accepted) << (ours ? ours->DebugString() : ours.error());
    if (!ours) continue;
    // The stock parser keeps unknown fields and the decoder does not, so they are dropped before
    // comparing.
    generated.DiscardUnknownFields();
    EXPECT_TRUE(MessageDifferencer::Equals(*ours, generated)) << ours->DebugString();
  }
}

// --- Merging and unknown fields ----------------------------------------------

TEST(DecodeFfiRequest, MergesRepeatedOccurrencesLikeProto3) {
  // Building blocks: kv_get with key "a" (kind 5), kv_delete with key "d" (kind 7), and two
  // send_message bodies, text and markdown (kind 1). The cases join them in different orders.
  const Bytes kv_get_a = ld({0x2A}, {0x0A, 0x01, 'a'});
  const Bytes kv_delete = ld({0x3A}, {0x0A, 0x01, 'd'});
  const Bytes text = ld({0x0A}, {0x1A, 0x01, 't'});
  const Bytes markdown = ld({0x0A}, ld({0x22}, {0x0A, 0x01, 'm'}));

  struct Case {
    const char* name;
    Bytes bytes;
    // Called on the decoded request only after the loop has checked that decoding succeeded.
    std::function<void(const v2::FfiRequest&)> check;
  };
  const Case cases[] = {
      {"empty buffer has no kind", {}, [](auto& r) { EXPECT_FALSE(r.has_send_message()); }},
      {"reserved field 11 is skipped", ld({0x5A}, {0x0A, 0x01, 'x'}),
       [](auto& r) { EXPECT_EQ(r.kind_case(), v2::FfiRequest::KIND_NOT_SET); }},
      {"field 11 as varint is skipped",
       {0x58, 0x01},
       [](auto& r) { EXPECT_EQ(r.kind_case(), v2::FfiRequest::KIND_NOT_SET); }},
      {"later kind wins", cat({kv_get_a, kv_delete}),
       [](auto& r) {
         // The kind seen last replaces the earlier kv_get instead of merging with it.
         ASSERT_TRUE(r.has_kv_delete());
         EXPECT_EQ(r.kv_delete().key(), "d");
       }},
      {"later body wins: markdown after text", cat({text, markdown}),
       [](auto& r) {
         ASSERT_TRUE(r.send_message().has_markdown());
         EXPECT_EQ(r.send_message().markdown().content(), "m");
       }},
      {"later body wins: text after markdown", cat({markdown, text}),
       [](auto& r) { EXPECT_EQ(r.send_message().text(), "t"); }},
      {"same kind twice merges, last scalar wins",
       cat({ld({0x42}, {0x0A, 0x01, 'p', 0x18, 0x05}), ld({0x42}, {0x12, 0x01, 'c', 0x18, 0x07})}),
       [](auto& r) {
         // The prefix from the first occurrence and the cursor from the second survive together,
         // while limit, set in both, takes 7 from the second.
         EXPECT_EQ(r.kv_list().prefix(), "p");
         EXPECT_EQ(r.kv_list().cursor(), "c");
         EXPECT_EQ(r.kv_list().limit(), 7);
       }},
      {"repeated field appends across occurrences",
       cat({ld({0x72}, ld({0x0A}, {0x0A, 0x01, '1'})), ld({0x72}, ld({0x0A}, {0x0A, 0x01, '2'}))}),
       [](auto& r) {
         // Two occurrences with one message each give two elements, kept in order.
         ASSERT_EQ(r.ai_chat().messages_size(), 2);
         EXPECT_EQ(r.ai_chat().messages(1).role(), "2");
       }},
      {"unknown fields of every wire type inside tool_list",
       ld({0x7A}, {0x08, 0x96, 0x01, 0x11, 1,    2,    3,    4,    5, 6, 7, 8,
                   0x1A, 0x01, 'z',  0x23, 0x08, 0x01, 0x24, 0x2D, 1, 2, 3, 4}),
       [](auto& r) {
         ASSERT_TRUE(r.has_tool_list());
         // A size of zero shows that none of the skipped varint, 64-bit, length-delimited, group
         // or 32-bit fields was kept.
         EXPECT_EQ(r.tool_list().ByteSizeLong(), 0u);  // not kept
       }},
      {"field numbers above 16 are skipped",
       cat({ld({0x8A, 0x01}, {0x01}), {0x98, 0x01, 0x05}, ld({0x7A}, {})}),
       [](auto& r) { EXPECT_TRUE(r.has_tool_list()); }},
      {"int32 from a 64-bit varint keeps the low 32 bits",
       {0x42, 0x0B, 0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0x8F, 0x80, 0x80, 0x80, 0x80, 0x01},
       [](auto& r) { EXPECT_EQ(r.kv_list().limit(), -1); }},
      {"button types pass through as plain integers",
       ld({0x0A}, ld({0x42}, ld({0x12}, ld({0x0A}, ld({0x1A}, {0x08, 0xE7, 0x07, 0x12, 0x02, 0x08,
                                                               0x2A}))))),
       [](auto& r) {
         const auto& action = r.send_message().keyboard().rows(0).buttons(0).action();
         EXPECT_EQ(action.type(), 999);
         EXPECT_EQ(action.permission().type(), 42);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_ffi_request(c.bytes);
    // Every case here must decode; on failure the error text is printed.
    ASSERT_TRUE(r.has_value()) << r.error();
    c.check(*r);
  }
}

// --- Whole-schema round trips ------------------------------------------------

// Fills every field of a message with a non-default value. Oneofs of the
// outermost message take member `top % size`, those below `nested % size`
// (plus the element index in repeated fields); recursion stops after a few
// levels.
class Filler {
 public:
  // Stores the oneof choice for nested messages, then fills from depth 0 with the top-level
  // choice.
  void fill(Message& m, int top, int nested) {
    nested_ = nested;
    fill_at(m, top, 0);
  }

  // Each field set at least once, accumulated across all fill calls on this Filler.
  std::set<const FieldDescriptor*> seen;

 private:
  void fill_at(Message& m, int variant, int depth) {
    const Descriptor* d = m.GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // Within a real oneof, only the member at index variant % field_count is set; for example,
      // variant 17 in a 15-member oneof sets member 2. Synthetic oneofs of proto3 optional fields
      // are not real oneofs, so those fields are always set.
      if (const auto* oneof = f->real_containing_oneof();
          oneof && oneof->field(variant % oneof->field_count()) != f) {
        continue;
      }
      // Message fields stop at depth 6, which ends recursive types such as ArkKv and ArkObj.
      // Scalar fields at that depth are still set.
      if (f->type() == FieldDescriptor::TYPE_MESSAGE && depth >= 6) continue;
      // Repeated fields get two elements (n = 0 and 1), so element order and the per-element
      // choice are both exercised.
      for (int n = 0; n < (f->is_repeated() ? 2 : 1); ++n) set(m, *f, variant, depth, n);
      seen.insert(f);
    }
  }

  void set(Message& m, const FieldDescriptor& f, int variant, int depth, int n) {
    const auto* r = m.GetReflection();
    // k mixes field number, variant and element index so that values differ between fields,
    // samples and elements. For example, field 3, variant 2, element 1 gives 3 + 14 + 3 = 20.
    const int k = f.number() + 7 * variant + 3 * n;
    switch (f.type()) {
      case FieldDescriptor::TYPE_MESSAGE: {
        Message* child = f.is_repeated() ? r->AddMessage(&m, &f) : r->MutableMessage(&m, &f);
        // A child takes the nested choice plus its element index, so the two elements of a
        // repeated message pick different oneof members.
        fill_at(*child, nested_ + n, depth + 1);
        return;
      }
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES: {
        // Each string carries a non-ASCII character, so UTF-8 handling is exercised. Bytes values
        // also get a zero byte and a 0xFF byte, which would not pass a UTF-8 check.
        std::string v = f.name() + "·" + std::to_string(k);
        if (f.type() == FieldDescriptor::TYPE_BYTES) v += std::string("\x00\xFF", 2);
        if (f.is_repeated()) {
          r->AddString(&m, &f, v);
        } else {
          r->SetString(&m, &f, v);
        }
        return;
      }
      case FieldDescriptor::TYPE_INT32:
        // k is at least 1, so the value is always negative and is written as a ten-byte
        // sign-extended varint.
        r->SetInt32(&m, &f, -k);
        return;
      case FieldDescriptor::TYPE_INT64:
        // The factor 2^40 lifts the value above 32 bits; for example, k = 20 gives 20 × 2^40.
        r->SetInt64(&m, &f, (std::int64_t{1} << 40) * k);
        return;
      case FieldDescriptor::TYPE_BOOL:
        // true is the only non-default bool, so the field is always written.
        r->SetBool(&m, &f, true);
        return;
      case FieldDescriptor::TYPE_ENUM:
        // 1 + k % 20 lies in 1..20 and is never the default 0, so the field is always written.
        r->SetEnumValue(&m, &f, 1 + k % 20);
        return;
      default:
        // FAIL returns from set, so a field of any other type is reported and left unset.
        FAIL() << "unexpected field type in " << f.full_name();
    }
  }

  // The oneof choice for every level below the outermost message, set by fill.
  int nested_ = 0;
};

// Five nested choices times (15 FfiRequest, 15 FfiResponse, 8 AppEvent and 1 InitInfo) give 195
// samples.
std::vector<std::unique_ptr<Message>> every_branch_samples(Filler& filler) {
  std::vector<std::unique_ptr<Message>> samples;
  // All samples share one filler, so its seen set accumulates over the whole run.
  auto add = [&](std::unique_ptr<Message> m, int top, int nested) {
    filler.fill(*m, top, nested);
    samples.push_back(std::move(m));
  };
  // Up to five members in a nested oneof (SendMessageRequest.body).
  for (int nested = 0; nested < 5; ++nested) {
    for (int kind = 0; kind < 15; ++kind) add(std::make_unique<v2::FfiRequest>(), kind, nested);
    for (int result = 0; result < 15; ++result) {
      add(std::make_unique<v2::FfiResponse>(), result, nested);
    }
    for (int payload = 0; payload < 8; ++payload) {
      add(std::make_unique<v2::AppEvent>(), payload, nested);
    }
    add(std::make_unique<v2::InitInfo>(), 0, nested);
  }
  return samples;
}

TEST(RoundTrip, EveryFieldOfEveryMessageSurvivesEncodeAndDecode) {
  Filler filler;
  const auto samples = every_branch_samples(filler);
  for (const auto& m : samples) {
    SCOPED_TRACE(m->ShortDebugString());
    const Bytes bytes = encoded(*m);
    std::unique_ptr<Message> ours(m->New());
    // The decoder must reproduce the original exactly, and the stock parser must read the same
    // bytes the same way. This ties the encoder to the standard format.
    auto r = decode_message(bytes, *ours);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *ours));
    std::unique_ptr<Message> generated(m->New());
    ASSERT_TRUE(generated->ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *generated));
  }

  // The samples reached every field of the schema, every oneof member included.
  const auto* file = v2::FfiRequest::descriptor()->file();
  // Every field of every top-level message in the schema file must appear in seen.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      EXPECT_TRUE(filler.seen.contains(d->field(j))) << d->field(j)->full_name();
    }
  }
}

// The decoder handles the field types the schema uses; a new type needs work
// there first.
TEST(Schema, UsesOnlyFieldTypesTheDecoderHandles) {
  const auto* file = v2::FfiRequest::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      switch (f->type()) {
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE:
          break;
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_BOOL:
        case FieldDescriptor::TYPE_ENUM:
          // A repeated scalar could arrive packed as one length-delimited run, which is not
          // handled, so the schema must contain none.
          EXPECT_FALSE(f->is_repeated()) << f->full_name() << ": packed form not handled";
          break;
        default:
          // Any other field type fails the test here.
          ADD_FAILURE() << f->full_name() << ": type " << f->type_name();
      }
    }
  }
}

// --- Damaged input ---------------------------------------------------------

// Damaged encodings never crash the decoder, and whatever it accepts the
// generated parser reads the same way (less the unknown fields it keeps).
TEST(DecodeFfiRequest, DamagedInputFailsCleanlyOrAgreesWithGeneratedParser) {
  Filler filler;
  std::vector<Bytes> requests;
  for (const auto& m : every_branch_samples(filler)) {
    // Only FfiRequest samples are kept as seeds, because the loop decodes with decode_ffi_request.
    if (m->GetDescriptor() == v2::FfiRequest::descriptor()) requests.push_back(encoded(*m));
  }
  // The fixed seed makes all rounds the same on every run, so a failure reproduces.
  std::mt19937 rng(20240601);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes = requests[rng() % requests.size()];
    // Four kinds of damage: cut to a random length (possibly empty), flip one bit, overwrite one
    // byte, or replace the buffer with 0..63 random bytes.
    switch (rng() % 4) {
      case 0:
        bytes.resize(rng() % (bytes.size() + 1));
        break;
      case 1:
        bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 2:
        bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
        break;
      default:
        bytes.assign(rng() % 64, 0);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    }
    auto ours = decode_ffi_request(bytes);
    if (!ours) {
      // A rejection only needs the common prefix; the reason itself is not checked.
      EXPECT_TRUE(ours.error().starts_with(kPrefix));
      continue;
    }
    ++accepted;
    v2::FfiRequest generated;
    // Anything the decoder accepts must also parse with the stock parser and, once the parser's
    // unknown fields are dropped, be equal to it.
    ASSERT_TRUE(generated.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    generated.DiscardUnknownFields();
    EXPECT_TRUE(MessageDifferencer::Equals(*ours, generated)) << round;
  }
  // Fails if the decoder rejects every damaged buffer, which would otherwise let the loop pass
  // without ever comparing results.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace velkor::proto
