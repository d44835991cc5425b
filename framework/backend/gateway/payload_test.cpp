/*
 * Pins the gateway payload functions to exact behaviour. It covers outbound texts byte for byte,
 * decoded fields of sample frames, and frames that must be refused next to near misses that must
 * pass. It also covers heartbeat interval readings with their fallback, session id reading, and
 * the split of close codes into fatal, reset and neither. The last test checks the status words of
 * SessionStatus.
 */
#include "gateway/payload.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/session_types.h"

namespace velkor::gateway {
namespace {

using nlohmann::json;

TEST(Payload, OutboundPayloadsHaveExactBytes) {
  // 1 | (1u << 25) is 1 + 33554432 = 33554433, and the expected text shows the keys in sorted
  // order.
  EXPECT_EQ(build_identify_payload("tok", 1 | (1u << 25)),
            R"({"d":{"intents":33554433,"properties":{"$browser":"velkor-cp",)"
            R"("$device":"velkor-cp","$os":"windows"},"shard":[0,1],"token":"QQBot tok"},"op":2})");
  // UINT64_MAX must come out as the full unsigned number, not as a negative or floating one.
  EXPECT_EQ(build_identify_payload("tok", UINT64_MAX),
            R"({"d":{"intents":18446744073709551615,"properties":{"$browser":"velkor-cp",)"
            R"("$device":"velkor-cp","$os":"windows"},"shard":[0,1],"token":"QQBot tok"},"op":2})");
  EXPECT_EQ(build_resume_payload("tok", "sess-1", 42),
            R"({"d":{"seq":42,"session_id":"sess-1","token":"QQBot tok"},"op":6})");
  EXPECT_EQ(build_resume_payload("tok", "s", 0),
            R"({"d":{"seq":0,"session_id":"s","token":"QQBot tok"},"op":6})");

  EXPECT_EQ(build_heartbeat_payload(std::nullopt), R"({"op":1,"d":null})");
  // 17 bytes: the literal form, with op ahead of d and no spaces.
  EXPECT_EQ(build_heartbeat_payload(std::nullopt).size(), 17u);
  EXPECT_EQ(build_heartbeat_payload(0), R"({"d":0,"op":1})");
  EXPECT_EQ(build_heartbeat_payload(-5), R"({"d":-5,"op":1})");
  EXPECT_EQ(build_heartbeat_payload(INT64_MAX), R"({"d":9223372036854775807,"op":1})");
}

TEST(Payload, DecodesFrames) {
  auto full = parse_raw_payload(
      R"({"op":0,"s":7,"t":"GROUP_AT_MESSAGE_CREATE","id":"ev-1","d":{"id":"m"},"x":{"y":[1]}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->op, 0);
  EXPECT_EQ(full->s, 7);
  EXPECT_EQ(full->t, "GROUP_AT_MESSAGE_CREATE");
  EXPECT_EQ(full->id, "ev-1");
  EXPECT_EQ(full->d, json({{"id", "m"}}));

  auto bare = parse_raw_payload(R"({"op":11,"s":null,"t":null,"id":null})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->op, 11);
  EXPECT_TRUE(bare->d.is_null());
  EXPECT_FALSE(bare->s);
  EXPECT_FALSE(bare->t);
  EXPECT_FALSE(bare->id);

  // Both fields at the bottom of their signed ranges still decode.
  auto extremes = parse_raw_payload(R"({"op":-2147483648,"s":-9223372036854775808})");
  ASSERT_TRUE(extremes);
  EXPECT_EQ(extremes->op, INT32_MIN);
  EXPECT_EQ(extremes->s, INT64_MIN);
}

TEST(Payload, RefusesMalformedFrames) {
  // 200 arrays inside the root object make 201 levels, past the 128-level limit.
  std::string deep = R"({"op":0,"d":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // One case per refusal: op out of range, fractional, text or missing; s fractional, text,
  // boolean or above the signed 64-bit range; t and id of the wrong type; repeated root keys; a
  // non-object root; truncated input; empty input; deep nesting.
  const char* cases[] = {
      R"({"op":2147483648})",
      R"({"op":1.5})",
      R"({"op":"1"})",
      R"({"d":{}})",
      R"({"op":0,"s":1.5})",
      R"({"op":0,"s":"7"})",
      R"({"op":0,"s":true})",
      R"({"op":0,"s":9223372036854775808})",
      R"({"op":0,"t":5})",
      R"({"op":0,"id":{}})",
      R"({"op":0,"op":1})",
      R"({"op":0,"x":1,"x":2})",
      R"({"d":{"a":1},"op":0,"d":null})",
      R"([{"op":0}])",
      R"({"op":0)",
      "",
      deep.c_str(),
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_raw_payload(text)) << text;
  }
  std::string nested = R"({"op":0,"d":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(parse_raw_payload(nested)) << "ordinary nesting stays well inside the limit";
  // Duplicates below the top level are the data's business.
  EXPECT_TRUE(parse_raw_payload(R"({"op":0,"d":{"a":1,"a":2}})"));
  // A top-level key also found inside the data, before or after it, is no repeat.
  EXPECT_TRUE(parse_raw_payload(R"({"d":{"op":1,"t":"x"},"op":0,"t":"T"})"));
  // The inner op and t sit in objects inside an array, where depth_ is 3, so the root-level
  // duplicate check never compares them.
  EXPECT_TRUE(parse_raw_payload(R"({"op":0,"t":"T","d":[{"op":1},{"t":2}]})"));
}

// 18446744073709551616 is one past the 64-bit maximum and falls back to 41250. So do negatives,
// fractions, a bare or doubled plus, exponents, leading spaces and non-numbers.
TEST(Payload, ReadsHeartbeatInterval) {
  struct Case {
    const char* hello;
    std::uint64_t want;
  } cases[] = {
      {R"({"heartbeat_interval":30000})", 30000},
      {R"({"heartbeat_interval":"30000"})", 30000},
      {R"({"heartbeat_interval":"+30000"})", 30000},
      {R"({"heartbeat_interval":0})", 0},
      {R"({"heartbeat_interval":18446744073709551615})", 18446744073709551615u},
      {R"({"heartbeat_interval":"18446744073709551615"})", 18446744073709551615u},
      {R"({"heartbeat_interval":"18446744073709551616"})", 41250},
      {R"({"heartbeat_interval":"-30000"})", 41250},
      {R"({"heartbeat_interval":-1})", 41250},
      {R"({"heartbeat_interval":30000.5})", 41250},
      {R"({"heartbeat_interval":""})", 41250},
      {R"({"heartbeat_interval":"+"})", 41250},
      {R"({"heartbeat_interval":"++1"})", 41250},
      {R"({"heartbeat_interval":"3e4"})", 41250},
      {R"({"heartbeat_interval":" 1"})", 41250},
      {R"({"heartbeat_interval":true})", 41250},
      {R"({"heartbeat_interval":null})", 41250},
      {R"({})", 41250},
      {R"([30000])", 41250},
      {R"(null)", 41250},
  };
  for (const auto& c : cases) {
    // json::parse is the library's plain parser. The reader accepts any JSON value, so array and
    // null roots are tried too.
    EXPECT_EQ(read_heartbeat_interval(json::parse(c.hello)), c.want) << c.hello;
  }
}

TEST(Payload, ReadsSessionId) {
  EXPECT_EQ(read_session_id(json::parse(R"({"session_id":"abc","user":{}})")), "abc");
  for (const char* ready : {R"({})", R"({"session_id":5})", R"({"session_id":null})", R"("x")"}) {
    EXPECT_EQ(read_session_id(json::parse(ready)), "") << ready;
  }
}

// Codes next to each range boundary (4003, 4005, 4015, 4899, 4916) are expected in neither class.
TEST(Payload, CloseCodeClasses) {
  enum Class { none, fatal, reset };
  struct Case {
    std::uint16_t code;
    Class want;
  } cases[] = {
      {0, none},     {1000, none},  {4003, none},  {4004, fatal}, {4005, none},  {4006, reset},
      {4007, reset}, {4008, none},  {4009, none},  {4010, fatal}, {4011, fatal}, {4012, fatal},
      {4013, fatal}, {4014, fatal}, {4015, none},  {4016, none},  {4899, none},  {4900, reset},
      {4906, reset}, {4913, reset}, {4914, fatal}, {4915, fatal}, {4916, none},  {65535, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(is_fatal_close_code(c.code), c.want == fatal);
    EXPECT_EQ(is_session_reset_close_code(c.code), c.want == reset);
  }
  int both = 0;
  // Every uint16_t value from 0 to 65535 is tried, and none may be both fatal and reset.
  for (int code = 0; code <= 65535; ++code) {
    both += is_fatal_close_code(code) && is_session_reset_close_code(code);
  }
  EXPECT_EQ(both, 0);
  EXPECT_EQ(fatal_close_detail(4914), "网关致命关闭 code=4914（检查 token/intents/分片配置）");
}

TEST(SessionStatus, Words) {
  EXPECT_EQ(SessionStatus::starting().word(), "starting");
  EXPECT_EQ(SessionStatus::running().word(), "running");
  EXPECT_EQ(SessionStatus::reconnecting().word(), "reconnecting");
  EXPECT_EQ(SessionStatus::stopped().word(), "stopped");
  EXPECT_EQ(SessionStatus::fatal("x").word(), "fatal");
  // A default-constructed SessionStatus starts as kStarting.
  EXPECT_EQ(SessionStatus().kind, SessionStatus::Kind::kStarting);
}

}  // namespace
}  // namespace velkor::gateway
