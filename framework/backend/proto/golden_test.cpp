// Byte vectors worked out by hand from the field numbers and wire types, so a
// wrong number or type in the schema fails here. A key byte is
// (field << 3) | wire type: 0 varint, 2 length-delimited; fields from 16 on
// take two key bytes.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "proto/codec.h"

namespace velkor::proto {
namespace {

using google::protobuf::Message;
using Bytes = std::vector<std::uint8_t>;

struct Golden {
  const char* name;
  std::function<std::unique_ptr<Message>()> build;
  Bytes bytes;
};

template <typename T>
std::function<std::unique_ptr<Message>()> make(std::function<void(T&)> fill) {
  return [fill] {
    auto m = std::make_unique<T>();
    fill(*m);
    return m;
  };
}

const Golden kGoldens[] = {
    {"string request: kv_get with a UTF-8 key",
     make<v2::FfiRequest>([](auto& r) { r.mutable_kv_get()->set_key("键"); }),
     // kind 5 LD: 5<<3|2 = 0x2A, len 5 | key 1 LD: 0x0A, len 3, E9 94 AE
     {0x2A, 0x05, 0x0A, 0x03, 0xE9, 0x94, 0xAE}},
    {"scalar request: stream segment with int32, negative int32 and bool",
     make<v2::FfiRequest>([](auto& r) {
       auto* s = r.mutable_stream_send_message();
       s->set_index(300);
       s->set_input_state(-1);
       s->set_is_wakeup(true);
     }),
     // kind 2 LD: 0x12, len 16
     // index 3 varint: 0x18; 300 = 0b10_0101100 -> AC 02
     // input_state 7 varint: 0x38; -1 sign-extended to 64 bits -> nine FF, then 01
     // is_wakeup 11 varint: 11<<3 = 0x58, 01
     {0x12, 0x10, 0x18, 0xAC, 0x02, 0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0x01, 0x58, 0x01}},
    {"bytes request: kv_set with binary value and int64 ttl",
     make<v2::FfiRequest>([](auto& r) {
       auto* s = r.mutable_kv_set();
       s->set_key("k");
       s->set_value(std::string("\x00\xFF", 2));
       s->set_ttl_seconds(3600);
     }),
     // kind 6 LD: 0x32, len 10 | key 1: 0A 01 'k' | value 2 LD: 12 02 00 FF
     // ttl_seconds 3 varint: 0x18; 3600 = 28*128 + 16 -> 90 1C
     {0x32, 0x0A, 0x0A, 0x01, 0x6B, 0x12, 0x02, 0x00, 0xFF, 0x18, 0x90, 0x1C}},
    {"nested request: send text to a guild's direct session",
     make<v2::FfiRequest>([](auto& r) {
       auto* s = r.mutable_send_message();
       s->set_bot_id("b");
       auto* c = s->mutable_target()->mutable_channel();
       c->set_guild_id("g");
       c->set_direct(true);
       s->set_text("hi");
     }),
     // kind 1 LD: 0x0A, len 16
     //   bot_id 1: 0A 01 'b'
     //   target 2 LD: 0x12, len 7
     //     channel 3 LD: 0x1A, len 5 | guild_id 1: 0A 01 'g' | direct 3 varint: 18 01
     //   text 3 LD: 0x1A, len 2, "hi"
     {0x0A, 0x10, 0x0A, 0x01, 0x62, 0x12, 0x07, 0x1A, 0x05, 0x0A, 0x01, 0x67, 0x18, 0x01, 0x1A,
      0x02, 0x68, 0x69}},
    {"repeated request: ai_chat with two messages",
     make<v2::FfiRequest>([](auto& r) {
       auto* c = r.mutable_ai_chat();
       auto* m1 = c->add_messages();
       m1->set_role("u");
       m1->set_content("hi");
       c->add_messages()->set_role("a");
       c->set_max_tokens(256);
     }),
     // kind 14 LD: 14<<3|2 = 0x72, len 17
     //   messages 1 LD: 0A 07 | role 1: 0A 01 'u' | content 2: 12 02 "hi"
     //   messages 1 LD: 0A 03 | role 1: 0A 01 'a'
     //   max_tokens 2 varint: 0x10; 256 = 2*128 -> 80 02
     {0x72, 0x11, 0x0A, 0x07, 0x0A, 0x01, 0x75, 0x12, 0x02, 0x68, 0x69, 0x0A, 0x03, 0x0A, 0x01,
      0x61, 0x10, 0x80, 0x02}},
    {"empty request message: tool_list",
     make<v2::FfiRequest>([](auto& r) { r.mutable_tool_list(); }),
     // kind 15 LD: 15<<3|2 = 0x7A, len 0
     {0x7A, 0x00}},
    {"two-byte key: tool_call",
     make<v2::FfiRequest>([](auto& r) {
       auto* t = r.mutable_tool_call();
       t->set_name("t");
       t->set_arguments("{}");
     }),
     // kind 16 LD: 16<<3|2 = 130 -> 82 01, len 7 | name 1: 0A 01 't' | arguments 2: 12 02 "{}"
     {0x82, 0x01, 0x07, 0x0A, 0x01, 0x74, 0x12, 0x02, 0x7B, 0x7D}},
    {"response with an error part: kv_get refused",
     make<v2::FfiResponse>([](auto& r) {
       auto* e = r.mutable_kv_get()->mutable_error();
       e->set_code(1201);
       e->set_message("x");
       e->set_source(2);
     }),
     // result 5 LD: 0x2A, len 10 | found false: absent | error 3 LD: 0x1A, len 8
     //   code 1 varint: 0x08; 1201 = 9*128 + 49 -> B1 09 | message 2: 12 01 'x'
     //   source 5 varint: 0x28 02
     {0x2A, 0x0A, 0x1A, 0x08, 0x08, 0xB1, 0x09, 0x12, 0x01, 0x78, 0x28, 0x02}},
    {"top-level error of a response",
     make<v2::FfiResponse>([](auto& r) {
       auto* e = r.mutable_error();
       e->set_code(1003);
       e->set_message("t");
       e->set_retryable(true);
       e->set_source(2);
     }),
     // error 20 LD: 20<<3|2 = 162 -> A2 01, len 10
     //   code 1: 08; 1003 = 7*128 + 107 -> EB 07 | message 2: 12 01 't'
     //   retryable 4 varint: 20 01 | source 5: 28 02
     {0xA2, 0x01, 0x0A, 0x08, 0xEB, 0x07, 0x12, 0x01, 0x74, 0x20, 0x01, 0x28, 0x02}},
    {"empty result message: recall done",
     make<v2::FfiResponse>([](auto& r) { r.mutable_recall_message(); }),
     // result 4 LD: 0x22, len 0
     {0x22, 0x00}},
    {"kv_get found with an empty value",
     make<v2::FfiResponse>([](auto& r) { r.mutable_kv_get()->set_found(true); }),
     // result 5 LD: 2A 02 | found 1 varint: 08 01 | empty value: absent
     {0x2A, 0x02, 0x08, 0x01}},
    {"event: group @-message",
     make<v2::AppEvent>([](auto& e) {
       e.set_id("e1");
       e.set_type(v2::GROUP_AT_MESSAGE_CREATE);
       e.set_ts(1700000000000);
       auto* g = e.mutable_group_message_event();
       g->set_bot_id("b");
       g->mutable_sender();
       g->set_content("hi");
       g->set_at_bot(true);
     }),
     // id 1: 0A 02 "e1" | type 2 enum varint: 10 02
     // ts 3 varint: 0x18; 1700000000000 = 0x18BCFE56800, 7-bit groups from the low end:
     //   00 50 15 7F 3C 31 -> 80 D0 95 FF BC 31
     // group_message_event 10 LD: 10<<3|2 = 0x52, len 11
     //   bot_id 1: 0A 01 'b' | sender 4 LD, empty: 22 00 | content 5: 2A 02 "hi"
     //   at_bot 7 varint: 38 01
     {0x0A, 0x02, 0x65, 0x31, 0x10, 0x02, 0x18, 0x80, 0xD0, 0x95, 0xFF, 0xBC, 0x31,
      0x52, 0x0B, 0x0A, 0x01, 0x62, 0x22, 0x00, 0x2A, 0x02, 0x68, 0x69, 0x38, 0x01}},
    {"event with a two-byte payload key: message audit passed",
     make<v2::AppEvent>([](auto& e) {
       e.set_type(v2::MESSAGE_AUDIT_PASS);
       auto* a = e.mutable_message_audit_event();
       a->set_bot_id("b");
       a->set_audit_time(5);
     }),
     // empty id: absent | type 2: 10 12 (18) | message_audit_event 16 LD: 82 01, len 5
     //   bot_id 1: 0A 01 'b' | audit_time 4 varint: 20 05
     {0x10, 0x12, 0x82, 0x01, 0x05, 0x0A, 0x01, 0x62, 0x20, 0x05}},
    {"init",
     make<v2::InitInfo>([](auto& i) {
       i.set_app_name("demo");
       i.set_data_dir("/d");
       i.set_framework_version("1.0.4");
       i.add_bot_ids("1");
       i.add_bot_ids("2");
     }),
     // app_name 1: 0A 04 "demo" | data_dir 2: 12 02 "/d" | framework_version 3: 1A 05 "1.0.4"
     // bot_ids 4, one key per element: 22 01 '1', 22 01 '2'
     {0x0A, 0x04, 0x64, 0x65, 0x6D, 0x6F, 0x12, 0x02, 0x2F, 0x64, 0x1A, 0x05,
      0x31, 0x2E, 0x30, 0x2E, 0x34, 0x22, 0x01, 0x31, 0x22, 0x01, 0x32}},
};

TEST(Golden, EncodesAndDecodesHandComputedBytes) {
  for (const auto& g : kGoldens) {
    SCOPED_TRACE(g.name);
    const auto message = g.build();
    auto encoded = encode(*message);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, g.bytes);

    std::unique_ptr<Message> decoded(message->New());
    auto r = decode_message(g.bytes, *decoded);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*message, *decoded))
        << decoded->DebugString();
  }
}

}  // namespace
}  // namespace velkor::proto
