/*
 * Builds the delete path of a sent message and issues the DELETE. recall_call checks message_id,
 * resolves the target, and builds the path, which validates and encodes both ids; only then does
 * it call the client. Any refusal or failed call is passed on unchanged. A successful reply's body
 * is ignored.
 */
#include "qqapi/recall.h"

#include <fmt/format.h>

#include "qqapi/path.h"

namespace velkor::qqapi {

ApiResult<std::string> recall_path(MessageScene scene, std::string_view id,
                                   std::string_view message_id) {
  // Both ids are validated before the scene is looked at, so a bad id is refused in every scene.
  auto target = path_segment(id);
  if (!target) return std::unexpected(std::move(target.error()));
  auto message = path_segment(message_id);
  if (!message) return std::unexpected(std::move(message.error()));
  // C2c and any value outside the enumerators fall through to the users path. Only channel and
  // direct paths carry the hidetip=false query.
  switch (scene) {
    case MessageScene::kGroup:
      return fmt::format("/v2/groups/{}/messages/{}", *target, *message);
    case MessageScene::kChannel:
      return fmt::format("/channels/{}/messages/{}?hidetip=false", *target, *message);
    case MessageScene::kDirect:
      return fmt::format("/dms/{}/messages/{}?hidetip=false", *target, *message);
    case MessageScene::kC2c:
      break;
  }
  return fmt::format("/v2/users/{}/messages/{}", *target, *message);
}

ApiResult<void> recall_call(const OpenApiClient& client, std::string_view bot_id,
                            const RecallMessageRequest& request) {
  // Checked before the target, so a request that lacks both reports the missing message_id.
  if (request.message_id.empty()) {
    return std::unexpected(framework_api_error(kErrBadRequest, "缺少 message_id"));
  }
  auto target = resolve_send_target(request.target);
  if (!target) return std::unexpected(std::move(target.error()));
  auto path = recall_path(target->scene, target->id, request.message_id);
  if (!path) return std::unexpected(std::move(path.error()));
  // No body is passed for the DELETE.
  auto reply = client.call_openapi_json(bot_id, HttpMethod::kDelete, *path);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace velkor::qqapi
