/*
 * Checks an upload request and posts it to the single-chat or group file endpoint, then returns
 * the platform's file handle. The target is resolved first and its scene picks the path format.
 * The url/data and file_type checks follow, and only then is the id turned into a path segment, so
 * every refusal comes before a request goes out. The reply is read leniently: a missing or
 * mistyped field gives empty text or zero rather than an error.
 */
#include "qqapi/media.h"

#include <fmt/format.h>

#include "core/base64.h"
#include "qqapi/path.h"
#include "qqapi/reply.h"

namespace velkor::qqapi {

ApiResult<UploadMediaResult> media_upload_call(const OpenApiClient& client, std::string_view bot_id,
                                               const UploadMediaRequest& request) {
  auto target = resolve_send_target(request.target);
  if (!target) return std::unexpected(std::move(target.error()));
  // Stays null only on the channel/direct branch, which returns before the format is used.
  const char* format = nullptr;
  if (target->scene == MessageScene::kC2c) {
    format = "/v2/users/{}/files";
  } else if (target->scene == MessageScene::kGroup) {
    format = "/v2/groups/{}/files";
  } else {
    return std::unexpected(framework_api_error(
        kErrBadRequest, "频道场景无需预上传（消息内直接携带 image/file_image）"));
  }
  if (request.url.empty() && request.file_data.empty()) {
    return std::unexpected(framework_api_error(kErrBadRequest, "url 与 file_data 至少提供一项"));
  }
  if (request.file_type < 1 || request.file_type > 4) {
    return std::unexpected(
        framework_api_error(kErrBadRequest, "file_type 取值 1 图 / 2 视频 / 3 语音 / 4 文件"));
  }
  auto openid = path_segment(target->id);
  if (!openid) return std::unexpected(std::move(openid.error()));

  // srv_send_msg is false on every upload. The file_info that comes back is what a later
  // MediaAttachment body carries.
  nlohmann::json body = {{"file_type", request.file_type}, {"srv_send_msg", false}};
  // A non-empty url wins, and file_data is then left out of the body entirely, even when both are
  // set.
  if (!request.url.empty()) {
    body["url"] = request.url;
  } else {
    body["file_data"] = core::base64_encode(request.file_data);
  }
  // fmt::runtime is needed because the format is chosen at run time. The call runs under
  // upload_limits, not the client's ordinary limits.
  auto reply = client.call_openapi_json(bot_id, HttpMethod::kPost,
                                        fmt::format(fmt::runtime(format), *openid), &body,
                                        client.upload_limits());
  if (!reply) return std::unexpected(std::move(reply.error()));
  // reply_int takes a ttl sent as a JSON integer or as a decimal string: "3600" reads as 3600,
  // while 1.5 reads as 0.
  return UploadMediaResult{.file_uuid = reply_text(reply_at(*reply, "/file_uuid")),
                           .ttl = reply_int(reply_at(*reply, "/ttl")),
                           .file_info = reply_text(reply_at(*reply, "/file_info"))};
}

}  // namespace velkor::qqapi
