/*
 * Acknowledges a button interaction by sending PUT /interactions/<id> with the body {"code":0}
 * through the OpenAPI client. send_ack builds and sends the request and returns any failure as an
 * ApiResult error, and ack_interaction turns that error into one WARN line, so the caller never
 * sees it.
 */
#include "pipeline/ack.h"

#include "core/log.h"
#include "core/mask.h"
#include "qqapi/path.h"

namespace velkor::pipeline {

namespace {

qqapi::ApiResult<void> send_ack(const qqapi::OpenApiClient& client, std::string_view bot_id,
                                std::string_view interaction_id) {
  // An empty id is refused before any path is built, so no request goes out for it.
  if (interaction_id.empty()) {
    return std::unexpected(
        qqapi::framework_api_error(qqapi::kErrBadRequest, "缺少 interaction_id"));
  }
  // The id is turned into one path segment first; when path_segment gives an error, that error is
  // returned and nothing is sent.
  auto segment = qqapi::path_segment(interaction_id);
  if (!segment) return std::unexpected(std::move(segment.error()));
  const nlohmann::json body = {{"code", 0}};
  auto reply =
      client.call_openapi_json(bot_id, qqapi::HttpMethod::kPut, "/interactions/" + *segment, &body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace

void ack_interaction(const qqapi::OpenApiClient& client, std::string_view bot_id,
                     std::string_view interaction_id) {
  if (auto sent = send_ack(client, bot_id, interaction_id); !sent) {
    log::warn("velkor_pipeline", "互动自动 ACK 失败: " + qqapi::fmt_api_error(sent.error()),
              {core::bot_field(bot_id), {"interaction", interaction_id}});
  }
}

}  // namespace velkor::pipeline
