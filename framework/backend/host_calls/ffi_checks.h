// The checks that several request kinds share: bot assignment, passive-reply credentials and
// the active-send quota.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "host_calls/active_quota.h"
#include "host_calls/ffi_context.h"
#include "host_calls/reply_credentials.h"
#include "proto/app.pb.h"
#include "qqapi/message.h"

namespace velkor::host_calls {

// Success when the app has no binding, an empty one, or one listing `bot_id`; otherwise 1001
// "机器人 <bot_id> 未装配到本应用".
std::expected<void, ::velkor::app::v2::FfiError> check_bot_assigned(const FfiContext& context,
                                                                    std::string_view bot_id);

// One use of the credential (bot_id, id), as its msg_seq; none when it is missing, expired or
// used up (the entry is then removed).
std::optional<std::int64_t> consume_reply_credential(ReplyCredentials& credentials,
                                                     std::string_view bot_id, std::string_view id,
                                                     std::int64_t now);

// For a send: the msg_id credential when msg_id is given (1101 "被动凭证无效（过期/超次/不存在）"),
// else the event_id credential (1101 "事件被动凭证无效（过期/超次/不存在）"), else one count of
// the active quota of the resolved target (1004 "缺少发送目标" without a target, 1102
// "主动消息配额已满（稍后再试）" when full). Success carries the msg_seq of a passive send.
std::expected<qqapi::MsgSeq, ::velkor::app::v2::FfiError> check_reply_credential(
    ReplyCredentials& credentials, ActiveQuotaTable& quota,
    const qqapi::SendMessageRequest& request, std::int64_t now);

}  // namespace velkor::host_calls
