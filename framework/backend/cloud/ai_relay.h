// The AI relay: apps' chat and layout requests forwarded to the cloud platform as signed calls
// under the operator's session, on the 45 s client, with one token refresh. The host validates
// the requests before they get here; the texts are forwarded unchanged. Blocking; the client's
// AiRelay operations run these on its pool.
#pragma once

#include <cstdint>
#include <vector>

#include "cloud/client.h"
#include "host/ai_relay.h"

namespace velkor::cloud {

// POST /api/v1/console/ai/chat {max_tokens, messages: [{content, role}]}: the reply's `reply`
// trimmed, or "云端未返回问答结果" when it is missing, not text or blank after trimming; a
// failed call gives "<code>: <message>".
host::AiResult relay_ai_chat(const PlatformClient& client,
                             const std::vector<host::AiChatTurn>& messages,
                             std::uint32_t max_tokens);

// POST /api/v1/console/ai/layout {content, style_hint}: the compact JSON text of the reply's
// `layout` (a string stays a quoted literal), or "云端未返回排版结果" when it is missing or
// null; a failed call gives "<code>: <message>".
host::AiResult relay_ai_layout(const PlatformClient& client, const std::string& content,
                               const std::string& style_hint);

}  // namespace velkor::cloud
