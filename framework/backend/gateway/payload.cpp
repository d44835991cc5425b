/*
 * Decodes inbound gateway frames and builds the outbound Identify, Resume and Heartbeat texts with
 * nlohmann::json. parse_raw_payload feeds the text to StrictDom. StrictDom is a SAX handler that
 * passes every event on to the library's DOM builder while it counts open containers and watches
 * root-level keys. parse_raw_payload then pulls op, d, s, t and id out of the root object. The
 * builders assemble json values and serialize them through core::json_text, except the heartbeat
 * without a sequence number, which is a fixed literal.
 */
#include "gateway/payload.h"

#include <limits>

#include "core/decimal.h"
#include "core/json/json_read.h"
#include "core/json/json_write.h"

namespace velkor::gateway {

namespace {

using nlohmann::json;

constexpr int kMaxDepth = 128;

// Builds the document like the library's own parser, refusing duplicate top-level keys and
// nesting deeper than kMaxDepth on the way.
class StrictDom {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<json>;

  // With exceptions off, a syntax error makes the DOM builder return false instead of throwing, so
  // sax_parse reports the failure through its result.
  explicit StrictDom(json& result) : result_(result), dom_(result, /*allow_exceptions=*/false) {}

  const char* rejected() const { return rejected_; }

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(json::string_t& value) { return dom_.string(value); }
  bool binary(json::binary_t& value) { return dom_.binary(value); }
  // The depth check runs before the DOM builder opens the container, so a refused container is
  // never created.
  bool start_object(std::size_t size) { return enter() && dom_.start_object(size); }
  // depth_ is 1 only while the root object's own keys are read, so keys of nested objects are
  // never compared. For {"op":0,"op":1} the second "op" is already in result_ and is refused.
  bool key(json::string_t& value) {
    // The top-level object is the result itself, which holds every key read so far.
    if (depth_ == 1 && result_.contains(value)) return reject("duplicate key");
    return dom_.key(value);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return enter() && dom_.start_array(size); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) {
    return dom_.parse_error(position, token, error);
  }

 private:
  bool enter() {
    // Opening the 129th level is refused. The root object is level 1, so {"d":[[…]]} may hold at
    // most 127 levels of arrays below it.
    if (depth_ >= kMaxDepth) return reject("nesting too deep");
    ++depth_;
    return true;
  }
  bool reject(const char* why) {
    rejected_ = why;
    return false;
  }

  json& result_;
  Dom dom_;
  int depth_ = 0;  // containers open around the next value
  const char* rejected_ = nullptr;
};

// Parses `text`, refusing duplicate top-level keys and deep nesting.
std::expected<json, std::string> parse_strict(std::string_view text) {
  json value;
  StrictDom dom(value);
  const bool parsed = json::sax_parse(text.begin(), text.end(), &dom);
  if (dom.rejected()) return std::unexpected(dom.rejected());
  if (!parsed || value.is_discarded()) return std::unexpected("not JSON");
  return value;
}

std::string bearer(std::string_view token) { return "QQBot " + std::string(token); }

}  // namespace

std::expected<RawPayload, std::string> parse_raw_payload(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected("not an object");
  json& obj = *parsed;

  RawPayload p;
  auto op = obj.find("op");
  if (op == obj.end()) return std::unexpected("op missing");
  auto op_value = core::json_int64(*op);
  if (!op_value || *op_value < std::numeric_limits<std::int32_t>::min() ||
      *op_value > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected("op not a 32-bit integer");
  }
  p.op = static_cast<std::int32_t>(*op_value);

  // A missing d leaves p.d as JSON null; a present one is moved out of the parsed tree.
  if (auto d = obj.find("d"); d != obj.end()) p.d = std::move(*d);
  if (auto s = obj.find("s"); s != obj.end() && !s->is_null()) {
    p.s = core::json_int64(*s);
    if (!p.s) return std::unexpected("s not a 64-bit integer");
  }
  // t and id share one check. Absent or null leaves the optional empty, a non-string fails the
  // whole frame, and a string is moved in.
  for (auto [key, field] : {std::pair{"t", &p.t}, std::pair{"id", &p.id}}) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(std::string(key) + " not a text");
    *field = std::move(it->get_ref<std::string&>());
  }
  return p;
}

std::string build_identify_payload(std::string_view access_token, std::uint64_t intents) {
  // nlohmann::json objects keep their keys sorted, so the text comes out with d before op and,
  // inside d, intents, properties, shard, token, whatever order is written here.
  json d = {
      {"token", bearer(access_token)},
      {"intents", intents},
      {"shard", json::array({0, 1})},
      {"properties", {{"$os", "windows"}, {"$browser", kClientName}, {"$device", kClientName}}},
  };
  return core::json_text(json{{"op", kOpIdentify}, {"d", std::move(d)}});
}

std::string build_resume_payload(std::string_view access_token, std::string_view session_id,
                                 std::int64_t seq) {
  json d = {{"token", bearer(access_token)}, {"session_id", session_id}, {"seq", seq}};
  return core::json_text(json{{"op", kOpResume}, {"d", std::move(d)}});
}

std::string build_heartbeat_payload(std::optional<std::int64_t> last_seq) {
  // The fixed literal keeps op ahead of d, which the sorted serializer would reverse; its 1 has
  // the same value as kOpHeartbeat.
  if (!last_seq) return R"({"op":1,"d":null})";
  return core::json_text(json{{"op", kOpHeartbeat}, {"d", *last_seq}});
}

std::uint64_t read_heartbeat_interval(const json& hello_data) {
  if (!hello_data.is_object()) return kDefaultHeartbeatIntervalMs;
  auto it = hello_data.find("heartbeat_interval");
  if (it == hello_data.end()) return kDefaultHeartbeatIntervalMs;
  // Unsigned is tested first because the integer test also accepts unsigned values. Values above
  // the signed 64-bit maximum come back whole, and only negative signed values fall back to the
  // default.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v >= 0 ? static_cast<std::uint64_t>(v) : kDefaultHeartbeatIntervalMs;
  }
  if (it->is_string()) {
    return core::parse_unsigned_decimal(it->get_ref<const std::string&>())
        .value_or(kDefaultHeartbeatIntervalMs);
  }
  return kDefaultHeartbeatIntervalMs;
}

std::string read_session_id(const json& ready_data) {
  if (!ready_data.is_object()) return "";
  auto it = ready_data.find("session_id");
  if (it == ready_data.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The fatal set and the reset set share no code: 4914 and 4915 lie just above the reset range of
// 4900 to 4913.
bool is_fatal_close_code(std::uint16_t code) {
  switch (code) {
    case 4004:
    case 4010:
    case 4011:
    case 4012:
    case 4013:
    case 4014:
    case 4914:
    case 4915:
      return true;
    default:
      return false;
  }
}

bool is_session_reset_close_code(std::uint16_t code) {
  return code == 4006 || code == 4007 || (code >= 4900 && code <= 4913);
}

std::string fatal_close_detail(std::uint16_t code) {
  return "网关致命关闭 code=" + std::to_string(code) + "（检查 token/intents/分片配置）";
}

}  // namespace velkor::gateway
