// The bot's own name and avatar, kept in the setting "bot.profile.<bot_id>" for the overview.
#pragma once

#include <string_view>

#include "qqapi/client.h"
#include "store/store.h"

namespace velkor::pipeline {

// Writes "bot.profile.<bot_id>" = {"avatar":…,"username":…} unless both are empty or the
// stored text is already the same byte for byte. Store failures are ignored.
void save_bot_profile(store::Store& store, std::string_view bot_id, std::string_view username,
                      std::string_view avatar);

// GET /users/@me for the bot, then save_bot_profile with the reply's non-empty "username" (else
// `ready_username`, the name the gateway's READY gave) and its "avatar" text (else empty). When
// the request fails, saves `ready_username` with an empty avatar. Blocking; logs nothing.
void fetch_bot_profile(const qqapi::OpenApiClient& client, store::Store& store,
                       std::string_view bot_id, std::string_view ready_username);

}  // namespace velkor::pipeline
