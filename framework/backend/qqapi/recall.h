// Withdrawing a sent message.
#pragma once

#include <string>
#include <string_view>

#include "qqapi/client.h"
#include "qqapi/error.h"
#include "qqapi/message.h"

namespace velkor::qqapi {

// "/v2/users/{id}/messages/{mid}", "/v2/groups/{id}/messages/{mid}",
// "/channels/{id}/messages/{mid}?hidetip=false" or "/dms/{id}/messages/{mid}?hidetip=false",
// both ids encoded by path_segment (whose refusal is the only error).
ApiResult<std::string> recall_path(MessageScene scene, std::string_view id,
                                   std::string_view message_id);

// DELETE of recall_path for the request's target and message id. Errors: 1004 "缺少 message_id"
// (checked first), 1004 "缺少发送目标", and those of the call.
ApiResult<void> recall_call(const OpenApiClient& client, std::string_view bot_id,
                            const RecallMessageRequest& request);

}  // namespace velkor::qqapi
