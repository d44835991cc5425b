// Sending a message and reading the platform's answer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "qqapi/client.h"
#include "qqapi/error.h"
#include "qqapi/message.h"

namespace velkor::qqapi {

// The path of a send into `scene`: "/v2/users/{id}/messages", "/v2/groups/{id}/messages",
// "/channels/{id}/messages" or "/dms/{id}/messages", the id encoded by path_segment (whose
// refusal of "", "." and ".." is the only error).
ApiResult<std::string> send_path(MessageScene scene, std::string_view id);

// message_id from "id", timestamp from "timestamp" (reply_int), ref_idx from
// "/ext_info/ref_idx"; audit_id is empty and audit_pending false.
SendResult parse_send_response(const nlohmann::json& reply);

// Posts `request` to `target` for the bot. A reply whose "code" is 304023 or 304024 means the
// message is held for content audit, whatever the HTTP status: the result then carries only
// audit_pending and the audit id at "/data/message_audit/audit_id". Any other status outside
// 200..299 is a platform error.
ApiResult<SendResult> send_message_call(const OpenApiClient& client, std::string_view bot_id,
                                        const SendTarget& target, const SendMessageRequest& request,
                                        MsgSeq seq);

}  // namespace velkor::qqapi
