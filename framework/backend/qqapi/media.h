// Uploading a media file for later use in a single or group chat message.
#pragma once

#include <string_view>

#include "qqapi/client.h"
#include "qqapi/error.h"
#include "qqapi/message.h"

namespace velkor::qqapi {

// POST "/v2/users/{openid}/files" or "/v2/groups/{openid}/files" with {"file_type",
// "srv_send_msg": false, "url"} when a url is given, else with "file_data" in padded Base64
// (the filename is not sent). Errors 1004, checked in this order before anything is sent:
// "缺少发送目标", "频道场景无需预上传（消息内直接携带 image/file_image）",
// "url 与 file_data 至少提供一项", "file_type 取值 1 图 / 2 视频 / 3 语音 / 4 文件"; then those
// of the call, which runs under the client's upload limits.
ApiResult<UploadMediaResult> media_upload_call(const OpenApiClient& client, std::string_view bot_id,
                                               const UploadMediaRequest& request);

}  // namespace velkor::qqapi
