// The JSON frames of the QQ gateway: decoding of inbound frames, the three payloads the client
// sends, readers of the Hello and READY data, and the classes of WebSocket close codes.
// Pure and synchronous.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::gateway {

// Op codes the connection reads or writes.
inline constexpr std::int32_t kOpDispatch = 0;
inline constexpr std::int32_t kOpHeartbeat = 1;
inline constexpr std::int32_t kOpIdentify = 2;
inline constexpr std::int32_t kOpResume = 6;
inline constexpr std::int32_t kOpReconnect = 7;
inline constexpr std::int32_t kOpInvalidSession = 9;
inline constexpr std::int32_t kOpHello = 10;
inline constexpr std::int32_t kOpHeartbeatAck = 11;

// Used when the Hello carries no readable interval.
inline constexpr std::uint64_t kDefaultHeartbeatIntervalMs = 41250;

// "$browser" and "$device" of Identify.
inline constexpr std::string_view kClientName = "velkor-cp";

// One decoded gateway frame.
// The largest gateway frame read. The platform's events are a few KiB (a message's text, its
// attachments' addresses), so 1 MiB leaves ample room while a frame's parse stays cheap.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{1} << 20;
// The largest message read past and dropped when it is over kMaxFrameBytes; a larger one ends
// the connection, so that a message that never ends is not read forever.
inline constexpr std::size_t kMaxSkippedFrameBytes = std::size_t{64} << 20;

struct RawPayload {
  std::int32_t op = 0;
  nlohmann::json d;               // null when absent
  std::optional<std::int64_t> s;  // null counts as absent
  std::optional<std::string> t;
  std::optional<std::string> id;
};

// Decodes one frame: a JSON object with an integer "op" in the signed 32-bit range; "s" an
// integer in the signed 64-bit range or null; "t" and "id" texts or null; other keys skipped.
// A key given twice at the top level, or nesting deeper than 128 levels, fails. The error text
// is for debugging only.
std::expected<RawPayload, std::string> parse_raw_payload(std::string_view text);

// {"d":{"intents":<mask>,"properties":{"$browser":…,"$device":…,"$os":"windows"},
//  "shard":[0,1],"token":"QQBot <token>"},"op":2}
std::string build_identify_payload(std::string_view access_token, std::uint64_t intents);

// {"d":{"seq":<seq>,"session_id":…,"token":"QQBot <token>"},"op":6}
std::string build_resume_payload(std::string_view access_token, std::string_view session_id,
                                 std::int64_t seq);

// {"d":<seq>,"op":1}, or exactly {"op":1,"d":null} without a sequence number.
std::string build_heartbeat_payload(std::optional<std::int64_t> last_seq);

// "heartbeat_interval" of the Hello data in ms: a non-negative JSON integer, or a text of
// decimal digits with at most one leading "+" that fits 64 bits; anything else gives 41250.
// No bounds are applied here.
std::uint64_t read_heartbeat_interval(const nlohmann::json& hello_data);

// "session_id" of the READY data when it is a text, else "".
std::string read_session_id(const nlohmann::json& ready_data);

// 4004, 4010 to 4014, 4914 and 4915: the platform refuses the session for good.
bool is_fatal_close_code(std::uint16_t code);

// 4006, 4007 and 4900 to 4913: the held session is void; the next attempt identifies.
bool is_session_reset_close_code(std::uint16_t code);

// "网关致命关闭 code=<code>（检查 token/intents/分片配置）"
std::string fatal_close_detail(std::uint16_t code);

}  // namespace velkor::gateway
