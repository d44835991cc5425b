/*
 * Sends one message. The body is built for the scene, the path comes from the target, and the body
 * is posted and its reply read. The body is built before the path, so a missing body is reported
 * before a bad id. The reply is checked for an audit hold before its status, because the hold can
 * come with any status. Only after that does a status outside 200..299 become a platform error.
 */
#include "qqapi/send.h"

#include <fmt/format.h>

#include "qqapi/body.h"
#include "qqapi/path.h"
#include "qqapi/platform_error.h"
#include "qqapi/reply.h"

namespace velkor::qqapi {

// The id is validated before the scene, so a bad id is refused in every scene.
ApiResult<std::string> send_path(MessageScene scene, std::string_view id) {
  auto segment = path_segment(id);
  if (!segment) return std::unexpected(std::move(segment.error()));
  // C2c and any value outside the enumerators use the users path.
  switch (scene) {
    case MessageScene::kGroup:
      return fmt::format("/v2/groups/{}/messages", *segment);
    case MessageScene::kChannel:
      return fmt::format("/channels/{}/messages", *segment);
    case MessageScene::kDirect:
      return fmt::format("/dms/{}/messages", *segment);
    case MessageScene::kC2c:
      break;
  }
  return fmt::format("/v2/users/{}/messages", *segment);
}

SendResult parse_send_response(const nlohmann::json& reply) {
  SendResult result;
  result.message_id = reply_text(reply_at(reply, "/id"));
  result.timestamp = reply_int(reply_at(reply, "/timestamp"));
  result.ref_idx = reply_text(reply_at(reply, "/ext_info/ref_idx"));
  return result;
}

namespace {

// Only an integer "code" counts, so a string "304023" does not. Unsigned and signed integers are
// read separately so each is compared in its own type.
bool held_for_audit(const nlohmann::json& reply) {
  const auto& code = reply_at(reply, "/code");
  if (!code.is_number_integer()) return false;
  if (code.is_number_unsigned()) {
    auto u = code.get<std::uint64_t>();
    return u == 304023 || u == 304024;
  }
  auto c = code.get<std::int64_t>();
  return c == 304023 || c == 304024;
}

}  // namespace

ApiResult<SendResult> send_message_call(const OpenApiClient& client, std::string_view bot_id,
                                        const SendTarget& target, const SendMessageRequest& request,
                                        MsgSeq seq) {
  auto body = build_message_body(request, target.scene, seq);
  if (!body) return std::unexpected(std::move(body.error()));
  auto path = send_path(target.scene, target.id);
  if (!path) return std::unexpected(std::move(path.error()));
  // A passive reply with its msg_seq is taken once by the platform; any other send goes out at
  // most once.
  const Repeats repeats = body->contains("msg_seq") ? Repeats::kDropped : Repeats::kByMethod;
  // openapi_request returns the reply whatever its status, which lets the audit check below see a
  // non-2xx body.
  auto reply = client.openapi_request(bot_id, HttpMethod::kPost, *path, &*body, repeats);
  if (!reply) return std::unexpected(std::move(reply.error()));

  if (held_for_audit(reply->body)) {
    SendResult pending;
    // A held message has no id or timestamp. Only the audit id is kept, and it is empty when
    // absent.
    pending.audit_id = reply_text(reply_at(reply->body, "/data/message_audit/audit_id"));
    pending.audit_pending = true;
    return pending;
  }
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(platform_api_error(reply->status, reply->body));
  }
  return parse_send_response(reply->body);
}

}  // namespace velkor::qqapi
