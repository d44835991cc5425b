/*
 * Keeps the bot's own username and avatar as one JSON setting per bot. fetch_bot_profile asks the
 * platform for the bot's user record and passes the best name and avatar it has to
 * save_bot_profile, which writes only when the text changed.
 */
#include "pipeline/profile.h"

#include <string>

#include "core/json/json_write.h"
#include "pipeline/event_fields.h"
#include "store/settings.h"

namespace velkor::pipeline {

void save_bot_profile(store::Store& store, std::string_view bot_id, std::string_view username,
                      std::string_view avatar) {
  // With nothing to record, an existing profile is left as it was.
  if (username.empty() && avatar.empty()) return;
  const std::string key = "bot.profile." + std::string(bot_id);
  const auto value = core::json_text(Json{{"avatar", avatar}, {"username", username}});
  // An identical value skips the write, so the row's update time is not touched.
  if (store::get_setting(store, key) == value) return;
  (void)store::set_setting(store, key, value);
}

void fetch_bot_profile(const qqapi::OpenApiClient& client, store::Store& store,
                       std::string_view bot_id, std::string_view ready_username) {
  const auto reply = client.call_openapi_json(bot_id, qqapi::HttpMethod::kGet, "/users/@me");
  if (!reply) {
    save_bot_profile(store, bot_id, ready_username, "");
    return;
  }
  const auto& name = member(*reply, "username");
  const auto& avatar = member(*reply, "avatar");
  save_bot_profile(
      store, bot_id,
      name.is_string() && !name.get_ref<const std::string&>().empty()
          ? std::string_view(name.get_ref<const std::string&>())
          : ready_username,
      avatar.is_string() ? std::string_view(avatar.get_ref<const std::string&>()) : "");
}

}  // namespace velkor::pipeline
