// Sends, stream chunks, media uploads and recalls of apps, with the outbound message-log rows
// of sends and the stream-reply entries of streamed replies.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "core/log.h"
#include "core/mask.h"
#include "core/saturating.h"
#include "host_calls/ffi_checks.h"
#include "host_calls/ffi_convert.h"
#include "host_calls/ffi_error.h"
#include "host_calls/ffi_handlers.h"
#include "qqapi/client.h"
#include "qqapi/media.h"
#include "qqapi/recall.h"
#include "qqapi/send.h"
#include "qqapi/stream.h"
#include "store/message_log.h"

namespace velkor::host_calls::handlers {
namespace {

// This log target is also used by RefusedRows::say_left below.
constexpr std::string_view kTarget = "velkor_host::ffi_impl";
// When a new stream-reply entry is saved, entries older than ten minutes are purged.
constexpr std::int64_t kStreamReplyLifetimeMs = 600000;
// A chunk whose input_state equals this value ends its stream, and its stream-reply entry is
// dropped.
constexpr std::int32_t kLastStreamChunk = 10;
constexpr char kPendingAuditDetail[] = "等待 QQ 内容审核";
// A send records its message and answers from the reply credentials; a stream chunk only the
// latter.
constexpr OpenApiNeeds kSendNeeds{.reply_credentials = true, .store = true};
constexpr OpenApiNeeds kStreamNeeds{.reply_credentials = true};

// One outbound row; one the store refuses is counted and said in the log (RefusedRows).
void log_outbound_message(const FfiContext& context, const qqapi::SendMessageRequest& request,
                          const char* status, std::optional<std::string> detail,
                          std::optional<std::string> audit_id) {
  // When the target does not resolve, the row gets scene "unknown" and no target.
  store::MessageLogEntry entry;
  entry.bot_id = request.bot_id;
  if (auto target = qqapi::resolve_send_target(request.target)) {
    entry.scene = std::string(qqapi::scene_text(target->scene));
    entry.target = target->id;
  } else {
    entry.scene = "unknown";
  }
  entry.app = context.app_name;
  entry.direction = store::kDirectionOut;
  entry.status = status;
  entry.detail = std::move(detail);
  // The correlation and audit ids are stored only when non-empty.
  if (!request.msg_id.empty()) entry.correlation_id = request.msg_id;
  if (audit_id && !audit_id->empty()) entry.audit_id = std::move(audit_id);
  const auto recorded = store::record_message(*context.host->store, entry);
  RefusedRows& refused = *context.services->refused_rows;
  if (recorded) {
    // The refusals kept quiet are said once a row goes in again.
    if (const auto rows = refused.log.settle(context.services->clock->now_ms())) {
      log::warn(kTarget, "出站消息恢复写入消息日志，此前另有出站消息未能写入",
                {{"rows", *rows}, {"total", refused.total.load()}});
    }
    return;
  }
  // Every refusal is counted in the total, including journal refusals, which are not noted for a
  // warning.
  const std::uint64_t total = ++refused.total;
  // What the row journal could not take the store has logged itself.
  if (recorded.error().kind == store::StoreError::Kind::kJournal) return;
  // note yields a row count only when a warning is due. The refusals it holds back are reported
  // later by settle after a good row, or by flush in say_left.
  const auto rows = refused.log.note(context.services->clock->now_ms());
  if (!rows) return;
  log::warn(kTarget, "出站消息未能写入消息日志",
            {{"app", context.app_name},
             {"rows", *rows},
             {"total", total},
             {"error", recorded.error().to_string()}});
}

}  // namespace
}  // namespace velkor::host_calls::handlers

namespace velkor::host_calls {

// At shutdown, this says the refusals still held back, if any, with the running total.
void RefusedRows::say_left() {
  const auto rows = log.flush();
  if (!rows) return;
  log::warn(handlers::kTarget, "请求处理已关闭，此前另有出站消息未能写入消息日志",
            {{"rows", *rows}, {"total", total.load()}});
}

}  // namespace velkor::host_calls

namespace velkor::host_calls::handlers {

// The checks run first: capability "send", bot, OpenAPI client, reply credentials and store. Then
// the reply credential yields the message seq or the error to answer. Every outcome past these
// checks writes one outbound row: error, pending audit, or sent.
v2::SendMessageResponse send_message_here(const FfiContext& context,
                                          const v2::SendMessageRequest& proto) {
  v2::SendMessageResponse response;
  if (auto refused = check_openapi_request(context, "send", proto.bot_id(), kSendNeeds)) {
    *response.mutable_error() = std::move(*refused);
    return response;
  }
  const auto& services = *context.services;
  const qqapi::SendMessageRequest request = to_qqapi(proto);
  auto seq = check_reply_credential(*services.reply_credentials, *services.active_quota, request,
                                    services.clock->now_ms());
  if (!seq) {
    *response.mutable_error() = std::move(seq.error());
    return response;
  }
  const auto target = qqapi::resolve_send_target(request.target);
  // A target that does not resolve is folded into the send result, so it takes the same path as a
  // platform failure: an error log, an error row, and an error answer.
  auto sent = [&]() -> qqapi::ApiResult<qqapi::SendResult> {
    if (!target) return std::unexpected(target.error());
    return qqapi::send_message_call(*services.openapi, request.bot_id, *target, request, *seq);
  }();
  if (!sent) {
    // The same formatted text serves as the log message and as the row's detail.
    const std::string detail = qqapi::fmt_api_error(sent.error());
    log::error(kTarget, fmt::format("出站回复失败: {}", detail),
               {{"app", context.app_name},
                core::bot_field(request.bot_id),
                {"scene", target ? qqapi::scene_text(target->scene) : std::string_view("unknown")},
                {"target", target ? std::string_view(target->id) : std::string_view()}});
    log_outbound_message(context, request, store::kStatusError, detail, std::nullopt);
    *response.mutable_error() = ffi_error_from_api(sent.error());
    return response;
  }
  // A message held for audit is recorded as pending, with the platform's audit id kept when
  // non-empty.
  if (sent->audit_pending) {
    log_outbound_message(context, request, store::kStatusPending, kPendingAuditDetail,
                         sent->audit_id);
  } else {
    log_outbound_message(context, request, store::kStatusSent, std::nullopt, std::nullopt);
  }
  *response.mutable_result() = to_proto(*sent);
  return response;
}

boost::asio::awaitable<v2::SendMessageResponse> send_message(const FfiContext& context,
                                                             const v2::SendMessageRequest& proto) {
  // Every step but the checks blocks (the platform call, then the row); the checks are quick
  // enough to run beside them.
  co_return co_await run_blocking(context, [&] { return send_message_here(context, proto); });
}

// The first chunk (index 0) consumes a reply credential keyed by msg_id, or by event_id when
// msg_id is empty; with neither, it goes out without a seq. Later chunks borrow msg_id, event_id
// and seq from the entry saved for their stream_msg_id.
boost::asio::awaitable<v2::StreamSendMessageResponse> stream_send_message(
    const FfiContext& context, const v2::StreamSendMessageRequest& proto) {
  v2::StreamSendMessageResponse response;
  if (auto refused = check_openapi_request(context, "send", proto.bot_id(), kStreamNeeds)) {
    *response.mutable_error() = std::move(*refused);
    co_return response;
  }
  const auto& services = *context.services;
  qqapi::StreamSendMessageRequest request = to_qqapi(proto);
  qqapi::MsgSeq seq;
  bool consumed = false;
  if (request.index == 0) {
    const std::string& id = !request.msg_id.empty() ? request.msg_id : request.event_id;
    if (!id.empty()) {
      seq = consume_reply_credential(*services.reply_credentials, request.bot_id, id,
                                     services.clock->now_ms());
      if (!seq) {
        *response.mutable_error() =
            ffi_error(kErrReplyCredential, "被动凭证无效（过期/超次/不存在）");
        co_return response;
      }
      consumed = true;
    }
  } else if (!request.stream_msg_id.empty()) {
    // An unknown or purged stream_msg_id leaves the ids and seq as the request gave them.
    if (auto entry = context.stream_replies->find(request.stream_msg_id)) {
      if (request.msg_id.empty()) request.msg_id = entry->msg_id;
      if (request.event_id.empty()) request.event_id = entry->event_id;
      seq = entry->msg_seq;
    }
  }
  const qqapi::OpenApiClient& client = *services.openapi;
  auto sent = co_await run_blocking(
      context, [&] { return qqapi::stream_chunk_call(client, request.bot_id, request, seq); });
  if (!sent) {
    *response.mutable_error() = ffi_error_from_api(sent.error());
    co_return response;
  }
  // An entry is saved only by a first chunk that consumed a credential and got a message id back.
  // Later chunks find it by naming that id as stream_msg_id. The purge bound saturates: with now
  // 700000, entries saved before 100000 go, and a now below 600000 cannot underflow.
  if (request.index == 0 && consumed && !sent->message_id.empty()) {
    const std::int64_t now = services.clock->now_ms();
    context.stream_replies->purge(core::saturating_sub(now, kStreamReplyLifetimeMs));
    context.stream_replies->save(sent->message_id,
                                 StreamReplyState{request.msg_id, request.event_id, *seq, now});
  }
  if (request.input_state == kLastStreamChunk)
    context.stream_replies->remove(request.stream_msg_id);
  *response.mutable_result() = to_proto(*sent);
  co_return response;
}

// Capability "media" needs only the OpenAPI client; the upload is a single blocking call.
boost::asio::awaitable<v2::UploadMediaResponse> upload_media(const FfiContext& context,
                                                             const v2::UploadMediaRequest& proto) {
  v2::UploadMediaResponse response;
  if (auto refused = check_openapi_request(context, "media", proto.bot_id(), kOpenApiOnly)) {
    *response.mutable_error() = std::move(*refused);
    co_return response;
  }
  const qqapi::UploadMediaRequest request = to_qqapi(proto);
  const qqapi::OpenApiClient& client = *context.services->openapi;
  auto uploaded = co_await run_blocking(
      context, [&] { return qqapi::media_upload_call(client, request.bot_id, request); });
  if (uploaded) {
    *response.mutable_result() = to_proto(*uploaded);
  } else {
    *response.mutable_error() = ffi_error_from_api(uploaded.error());
  }
  co_return response;
}

// Capability "recall" needs only the OpenAPI client. A successful recall answers with neither
// error nor result.
boost::asio::awaitable<v2::RecallMessageResponse> recall_message(
    const FfiContext& context, const v2::RecallMessageRequest& proto) {
  v2::RecallMessageResponse response;
  if (auto refused = check_openapi_request(context, "recall", proto.bot_id(), kOpenApiOnly)) {
    *response.mutable_error() = std::move(*refused);
    co_return response;
  }
  const qqapi::RecallMessageRequest request = to_qqapi(proto);
  const qqapi::OpenApiClient& client = *context.services->openapi;
  auto recalled = co_await run_blocking(
      context, [&] { return qqapi::recall_call(client, request.bot_id, request); });
  if (!recalled) *response.mutable_error() = ffi_error_from_api(recalled.error());
  co_return response;
}

}  // namespace velkor::host_calls::handlers
