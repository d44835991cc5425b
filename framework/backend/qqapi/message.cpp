/*
 * Maps message scenes to their log text. It also turns a request's Target variant into the scene
 * and id that a send, recall or upload addresses.
 */
#include "qqapi/message.h"

namespace velkor::qqapi {

std::string_view scene_text(MessageScene scene) {
  switch (scene) {
    case MessageScene::kC2c:
      return "c2c";
    case MessageScene::kGroup:
      return "group";
    case MessageScene::kChannel:
      return "channel";
    case MessageScene::kDirect:
      return "direct";
  }
  // Reached only for a value outside the four enumerators, which falls back to "c2c".
  return "c2c";
}

ApiResult<SendTarget> resolve_send_target(const Target& target) {
  if (const auto* user = std::get_if<UserTarget>(&target)) {
    return SendTarget{MessageScene::kC2c, user->user_openid};
  }
  if (const auto* group = std::get_if<GroupTarget>(&target)) {
    return SendTarget{MessageScene::kGroup, group->group_openid};
  }
  if (const auto* channel = std::get_if<ChannelTarget>(&target)) {
    // A direct-message target is addressed by guild_id, and its channel_id is ignored. A plain
    // channel target uses channel_id and ignores guild_id.
    if (channel->direct) return SendTarget{MessageScene::kDirect, channel->guild_id};
    return SendTarget{MessageScene::kChannel, channel->channel_id};
  }
  // Only the monostate alternative reaches this line.
  return std::unexpected(framework_api_error(kErrBadRequest, "缺少发送目标"));
}

}  // namespace velkor::qqapi
