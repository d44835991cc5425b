/*
 * Turns an app's payload bytes into a JSON value under a nesting limit, and reads single members,
 * or a whole mute body, out of that value for the request builders.
 */
#include "qqapi/guild_payload.h"

#include <fmt/format.h>

namespace velkor::qqapi {
namespace {

struct TooDeep {};

}  // namespace

ApiResult<nlohmann::json> payload_value(std::string_view bytes) {
  if (bytes.empty()) return nlohmann::json::object();
  // The callback sees the depth of each container as it opens (0 for the outermost one).
  auto limit_depth = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    bool opens = event == nlohmann::json::parse_event_t::object_start ||
                 event == nlohmann::json::parse_event_t::array_start;
    // Depth counts from 0, so containers opening at depths 0..127 pass: 128 nested arrays are
    // accepted and a 129th is refused. The throw stops the parse at that point, so even 100000
    // unclosed brackets fail on depth rather than on the missing end.
    if (opens && static_cast<std::size_t>(depth) >= kMaxPayloadDepth) throw TooDeep{};
    return true;
  };
  try {
    return nlohmann::json::parse(bytes, limit_depth);
  } catch (const nlohmann::json::exception& e) {
    // A parse error, or a number beyond the range of a double (out_of_range).
    return std::unexpected(payload_json_error(e.what()));
  } catch (const TooDeep&) {
    return std::unexpected(payload_json_error(
        fmt::format("nesting deeper than {} arrays or objects", kMaxPayloadDepth)));
  }
}

std::string payload_text(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  if (it == payload.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  // dump writes the value as JSON text: 60 becomes "60", 1.5 becomes "1.5", and false becomes
  // "false".
  if (it->is_number() || it->is_boolean()) return it->dump();
  return {};
}

nlohmann::json build_mute_body(const nlohmann::json& payload) {
  auto body = nlohmann::json::object();
  for (std::string_view key : {"mute_seconds", "mute_end_timestamp"}) {
    // Empty text is skipped, so "mute_seconds":"" leaves the key out of the body.
    if (auto text = payload_text(payload, key); !text.empty()) body[key] = std::move(text);
  }
  if (payload.is_object()) {
    if (auto it = payload.find("user_ids"); it != payload.end() && it->is_array()) {
      body["user_ids"] = *it;
    }
  }
  return body;
}

}  // namespace velkor::qqapi
