/*
 * Routes each decoded app request to its kind's handler and puts the result into the matching
 * response member. answer_now answers the kinds whose handlers never wait, plus a send on a thread
 * marked by AnswerHere. Both the coroutine path (dispatch_ffi_request) and the synchronous path
 * (dispatch_ffi_request_now) use it, while the waiting kinds are awaited in dispatch. Both entry
 * points catch any exception and turn it into a retryable top-level error, logged with the app
 * name. The check helpers defined here run the capability group first, then bot assignment, then
 * service availability.
 */
#include "host_calls/ffi_dispatch.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/log.h"
#include "host_calls/ffi_checks.h"
#include "host_calls/ffi_error.h"
#include "host_calls/ffi_handlers.h"
#include "host_calls/host_callbacks.h"

namespace velkor::host_calls {

namespace v2 = ::velkor::app::v2;

namespace handlers {

// Returns only the first refusal, so a caller sees one code per request. An app that has not
// declared the group gets the capability error even when its bot is also unassigned. nullopt means
// both checks passed.
std::optional<v2::FfiError> group_and_bot(const FfiContext& context, std::string_view group,
                                          std::string_view bot_id) {
  if (!capability_declared(context.capabilities, group)) return capability_error(group);
  if (auto assigned = check_bot_assigned(context, bot_id); !assigned) return assigned.error();
  return std::nullopt;
}

// Marked retryable because ffi_error sets that flag only for kErrRetryable.
v2::FfiError unavailable(std::string_view what) {
  return ffi_error(kErrRetryable, fmt::format("宿主服务不可用: {}", what));
}

std::optional<v2::FfiError> check_openapi_request(const FfiContext& context, std::string_view group,
                                                  std::string_view bot_id, OpenApiNeeds needs) {
  // Access checks run before any service lookup, so an unassigned bot is refused even while the
  // host's services are down.
  if (auto refused = group_and_bot(context, group, bot_id)) return refused;
  const RequestServices& services = *context.services;
  // Example: a request with needs.store set, on a context whose host is null or has no store, is
  // answered with unavailable(group) even though the OpenAPI service is present.
  if (!services.openapi || (needs.reply_credentials && !services.reply_credentials) ||
      (needs.store && !(context.host && context.host->store))) {
    return unavailable(group);
  }
  return std::nullopt;
}

// The dispatch entry points catch this exception and turn it into a retryable top-level error, so
// it never reaches the app.
FfiRuntime& runtime_of(const FfiContext& context) {
  if (!context.runtime) throw std::runtime_error(kFfiRuntimeClosedText);
  return *context.runtime;
}

namespace {
// One flag per thread, so marking one thread never lets a send on another thread be answered
// synchronously.
thread_local bool answer_here = false;
}  // namespace

// Saves the previous flag and restores it on destruction, so nested scopes unwind correctly. When
// an inner scope ends, the flag stays true while the outer scope is still alive.
AnswerHere::AnswerHere() : before_(answer_here) { answer_here = true; }
AnswerHere::~AnswerHere() { answer_here = before_; }
bool answering_here() { return answer_here; }

}  // namespace handlers

namespace {

// The kinds whose handlers never wait, and a send on a thread that answers its own request
// (whose waits are its own); false for every other kind.
bool answer_now(const FfiContext& context, const v2::FfiRequest& request,
                v2::FfiResponse& response) {
  switch (request.kind_case()) {
    case v2::FfiRequest::kSendMessage:
      // Without the mark a send must wait on the request runtime, so returning false sends the
      // caller to the coroutine path.
      if (!handlers::answering_here()) return false;
      *response.mutable_send_message() =
          handlers::send_message_here(context, request.send_message());
      return true;
    case v2::FfiRequest::kKvGet:
      *response.mutable_kv_get() = handlers::kv_get(context, request.kv_get());
      return true;
    case v2::FfiRequest::kKvSet:
      *response.mutable_kv_set() = handlers::kv_set(context, request.kv_set());
      return true;
    case v2::FfiRequest::kKvDelete:
      *response.mutable_kv_delete() = handlers::kv_delete(context, request.kv_delete());
      return true;
    case v2::FfiRequest::kKvList:
      *response.mutable_kv_list() = handlers::kv_list(context, request.kv_list());
      return true;
    case v2::FfiRequest::kToolList:
      *response.mutable_tool_list() = handlers::tool_list(context);
      return true;
    case v2::FfiRequest::KIND_NOT_SET:
      *response.mutable_error() = ffi_error(kInvalidRequestCode, "空 FfiRequest");
      return true;
    default:
      return false;
  }
}

// The answer when handling a request failed with an exception: only a fault of the host
// itself gets here; the app still gets an answer.
v2::FfiResponse failure_response(const FfiContext& context, const std::string& failure) {
  log::error("velkor_host::ffi_impl", fmt::format("请求处理异常: {}", failure),
             {{"app", context.app_name}});
  v2::FfiResponse response;
  *response.mutable_error() = ffi_error(kErrRetryable, fmt::format("请求处理异常: {}", failure));
  return response;
}

// The key-value, tool-list and empty kinds reuse answer_now. Its boolean is ignored here because
// for those kinds it always fills the response.
boost::asio::awaitable<v2::FfiResponse> dispatch(const FfiContext& context,
                                                 const v2::FfiRequest& request) {
  v2::FfiResponse response;
  switch (request.kind_case()) {
    case v2::FfiRequest::kSendMessage:
      *response.mutable_send_message() =
          co_await handlers::send_message(context, request.send_message());
      break;
    case v2::FfiRequest::kStreamSendMessage:
      *response.mutable_stream_send_message() =
          co_await handlers::stream_send_message(context, request.stream_send_message());
      break;
    case v2::FfiRequest::kUploadMedia:
      *response.mutable_upload_media() =
          co_await handlers::upload_media(context, request.upload_media());
      break;
    case v2::FfiRequest::kRecallMessage:
      *response.mutable_recall_message() =
          co_await handlers::recall_message(context, request.recall_message());
      break;
    case v2::FfiRequest::kKvGet:
    case v2::FfiRequest::kKvSet:
    case v2::FfiRequest::kKvDelete:
    case v2::FfiRequest::kKvList:
    case v2::FfiRequest::kToolList:
    case v2::FfiRequest::KIND_NOT_SET:
      answer_now(context, request, response);
      break;
    case v2::FfiRequest::kGuildCall:
      *response.mutable_guild_call() = co_await handlers::guild_call(context, request.guild_call());
      break;
    case v2::FfiRequest::kGroupCall:
      *response.mutable_group_call() = co_await handlers::group_call(context, request.group_call());
      break;
    case v2::FfiRequest::kCapCall:
      *response.mutable_cap_call() = co_await handlers::cap_call(context, request.cap_call());
      break;
    case v2::FfiRequest::kAiLayout:
      *response.mutable_ai_layout() = co_await handlers::ai_layout(context, request.ai_layout());
      break;
    case v2::FfiRequest::kAiChat:
      *response.mutable_ai_chat() = co_await handlers::ai_chat(context, request.ai_chat());
      break;
    case v2::FfiRequest::kToolCall:
      *response.mutable_tool_call() = co_await handlers::tool_call(context, request.tool_call());
      break;
  }
  co_return response;
}

}  // namespace

boost::asio::awaitable<v2::FfiResponse> dispatch_ffi_request(const FfiContext& context,
                                                             v2::FfiRequest request) {
  // The failure text is saved inside the handlers and answered once afterwards, so both catch
  // clauses share one failure_response call.
  std::string failure;
  try {
    // The request is a by-value parameter, so it lives in the coroutine frame across the await.
    // The context is a reference and must outlive the coroutine.
    co_return co_await dispatch(context, request);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown";
  }
  co_return failure_response(context, failure);
}

std::optional<v2::FfiResponse> dispatch_ffi_request_now(const FfiContext& context,
                                                        const v2::FfiRequest& request) {
  std::string failure;
  try {
    v2::FfiResponse response;
    // nullopt tells the caller that this kind needs the coroutine path. An exception from a
    // handler still yields a response, never nullopt.
    if (!answer_now(context, request, response)) return std::nullopt;
    return response;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown";
  }
  return failure_response(context, failure);
}

}  // namespace velkor::host_calls
