/*
 * Sends one chunk of a streamed reply to a single user through the OpenAPI client.
 * stream_chunk_call first resolves the target and checks that the scene and the chunk's index
 * agree with its stream id. It then escapes the user id into the path, posts the body from
 * build_stream_body, and copies the reply's fields into a StreamResult. No request leaves when any
 * of those checks fails.
 */
#include "qqapi/stream.h"

#include <fmt/format.h>

#include "qqapi/path.h"
#include "qqapi/reply.h"

namespace velkor::qqapi {

// The reply ids are exclusive, and they are tried in order: with is_wakeup set, msg_id "m1" and
// event_id "e1" are both dropped. msg_seq is only sent next to msg_id.
nlohmann::json build_stream_body(const StreamSendMessageRequest& request, MsgSeq seq) {
  nlohmann::json body = {
      {"index", request.index},
      {"content_type", request.content_type.empty() ? "text" : request.content_type},
      {"content_raw", request.content},
      {"input_mode", request.input_mode.empty() ? "append" : request.input_mode},
      {"input_state", request.input_state == 0 ? 1 : request.input_state},
  };
  if (!request.stream_msg_id.empty()) body["stream_msg_id"] = request.stream_msg_id;
  if (request.is_wakeup) {
    body["is_wakeup"] = true;
  } else if (!request.msg_id.empty()) {
    body["msg_id"] = request.msg_id;
    if (seq) body["msg_seq"] = *seq;
  } else if (!request.event_id.empty()) {
    body["event_id"] = request.event_id;
  }
  return body;
}

ApiResult<StreamResult> stream_chunk_call(const OpenApiClient& client, std::string_view bot_id,
                                          const StreamSendMessageRequest& request, MsgSeq seq) {
  auto target = resolve_send_target(request.target);
  if (!target) return std::unexpected(std::move(target.error()));
  // The scene is checked before the index and stream id, so a group target that carries a stream
  // id is refused for its scene.
  if (target->scene != MessageScene::kC2c) {
    return std::unexpected(
        framework_api_error(kErrBadRequest, "流式分片仅支持单聊场景（官方限制）"));
  }
  // A negative index passes both checks: index -3 with no stream id matches neither condition.
  if (request.index == 0 && !request.stream_msg_id.empty()) {
    return std::unexpected(framework_api_error(kErrBadRequest, "首片不应携带 stream_msg_id"));
  }
  if (request.index > 0 && request.stream_msg_id.empty()) {
    return std::unexpected(framework_api_error(kErrBadRequest, "续片缺少 stream_msg_id"));
  }
  // The id is escaped for the path ("u:1" is sent as "u%3A1"), and a segment such as "." is
  // refused.
  auto openid = path_segment(target->id);
  if (!openid) return std::unexpected(std::move(openid.error()));

  nlohmann::json body = build_stream_body(request, seq);
  auto reply = client.call_openapi_json(
      bot_id, HttpMethod::kPost, fmt::format("/v2/users/{}/stream_messages", *openid), &body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The index is copied from the request, not from the reply. Fields of the wrong type read as
  // empty or 0: an id of 7 gives "", and a remain_msg_len of "x" gives 0.
  return StreamResult{.message_id = reply_text(reply_at(*reply, "/id")),
                      .index = request.index,
                      .timestamp = reply_int(reply_at(*reply, "/timestamp")),
                      .remain_msg_len = reply_int(reply_at(*reply, "/remain_msg_len"))};
}

}  // namespace velkor::qqapi
