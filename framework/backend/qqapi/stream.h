// Posting one chunk of a streamed reply (single chats only).
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "qqapi/client.h"
#include "qqapi/error.h"
#include "qqapi/message.h"

namespace velkor::qqapi {

// The JSON body of a chunk: "index", "content_type" ("text" when empty), "content_raw",
// "input_mode" ("append" when empty), "input_state" (1 when 0), "stream_msg_id" when given,
// then either "is_wakeup": true, or "msg_id" (with "msg_seq" when `seq` is given), or
// "event_id".
nlohmann::json build_stream_body(const StreamSendMessageRequest& request, MsgSeq seq);

// POST "/v2/users/{openid}/stream_messages". Errors 1004, checked before anything is sent:
// "缺少发送目标", "流式分片仅支持单聊场景（官方限制）", "首片不应携带 stream_msg_id" (index 0
// with a stream id), "续片缺少 stream_msg_id" (index above 0 without one); then those of the
// call. The result echoes the request's index.
ApiResult<StreamResult> stream_chunk_call(const OpenApiClient& client, std::string_view bot_id,
                                          const StreamSendMessageRequest& request, MsgSeq seq);

}  // namespace velkor::qqapi
