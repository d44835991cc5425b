// The JSON body of a message send.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "qqapi/error.h"
#include "qqapi/message.h"

namespace velkor::qqapi {

// The platform's JSON for a send of `request` into `scene`. Single and group chats carry a
// "msg_type" (0 text, 2 markdown, 3 ark, 4 embed, 7 media); channels and direct messages do
// not, and refuse media. A keyboard is sent with markdown only. "msg_id" (with "msg_seq" in
// single and group chats when `seq` is given) takes precedence over "event_id".
// Errors 1004: "缺少消息体", and the media-in-channel text.
ApiResult<nlohmann::json> build_message_body(const SendMessageRequest& request, MessageScene scene,
                                             MsgSeq seq);

// [{"key", "value", "obj": [{"obj_kv": [...]}, ...]}, ...]; "obj" only when not empty.
nlohmann::json ark_kv_to_json(const std::vector<ArkKv>& kv);

}  // namespace velkor::qqapi
