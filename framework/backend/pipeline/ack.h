// Acknowledgement of button interactions, so the user's client stops waiting at once.
#pragma once

#include <string_view>

#include "qqapi/client.h"

namespace velkor::pipeline {

// PUT /interactions/<interaction_id> with {"code":0} for the bot. Blocking; never fails towards
// the caller: an empty or unusable id (nothing is sent) or a failed request is logged once as
// WARN "互动自动 ACK 失败: <error>" with the fields bot and interaction. No retry.
void ack_interaction(const qqapi::OpenApiClient& client, std::string_view bot_id,
                     std::string_view interaction_id);

}  // namespace velkor::pipeline
