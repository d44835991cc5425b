// The handlers of the request kinds, each answering its kind's response message. Internal to
// the dispatcher.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "host_calls/ffi_context.h"
#include "host_calls/ffi_runtime.h"
#include "proto/app.pb.h"

namespace velkor::host_calls::handlers {

namespace v2 = ::velkor::app::v2;

// The failure to report, if any, of the group and bot checks (1201, then 1001).
std::optional<v2::FfiError> group_and_bot(const FfiContext& context, std::string_view group,
                                          std::string_view bot_id);
// 1003 for a host handle that is missing.
v2::FfiError unavailable(std::string_view what);

// The host handles a request that reaches the OpenAPI needs beside the OpenAPI client.
struct OpenApiNeeds {
  bool reply_credentials = false;
  bool store = false;
};
inline constexpr OpenApiNeeds kOpenApiOnly{};

// The failure to report, if any, before a request of capability group `group` for `bot_id`
// reaches the OpenAPI: the group and bot checks (1201, then 1001), then 1003 "宿主服务不可用:
// <group>" when the OpenAPI client or a handle of `needs` is missing.
std::optional<v2::FfiError> check_openapi_request(const FfiContext& context, std::string_view group,
                                                  std::string_view bot_id, OpenApiNeeds needs);
// The context's runtime; throws std::runtime_error (kFfiRuntimeClosedText) when it has none.
FfiRuntime& runtime_of(const FfiContext& context);

// While one lives, the thread that made it answers a request itself: run_blocking calls made on
// it run at once, there (see answers_on_calling_thread in host_callbacks.cpp). Nests.
class AnswerHere {
 public:
  AnswerHere();
  ~AnswerHere();
  AnswerHere(const AnswerHere&) = delete;
  AnswerHere& operator=(const AnswerHere&) = delete;

 private:
  bool before_;
};
bool answering_here();

// A blocking step of a request: on the runtime's blocking pool, or at once on a thread that
// answers its own request.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const FfiContext& context, F call) {
  if (answering_here()) co_return call();
  co_return co_await runtime_of(context).run_blocking(std::move(call));
}

// Messaging (send, stream chunk, media upload, recall). send_message_here is the whole of a
// send run on the calling thread, blocking included; send_message runs it as one blocking step.
v2::SendMessageResponse send_message_here(const FfiContext& context,
                                          const v2::SendMessageRequest& request);
boost::asio::awaitable<v2::SendMessageResponse> send_message(const FfiContext& context,
                                                             const v2::SendMessageRequest& request);
boost::asio::awaitable<v2::StreamSendMessageResponse> stream_send_message(
    const FfiContext& context, const v2::StreamSendMessageRequest& request);
boost::asio::awaitable<v2::UploadMediaResponse> upload_media(const FfiContext& context,
                                                             const v2::UploadMediaRequest& request);
boost::asio::awaitable<v2::RecallMessageResponse> recall_message(
    const FfiContext& context, const v2::RecallMessageRequest& request);

// The app's key-value store (synchronous: a short hold of the store lock).
v2::KvGetResponse kv_get(const FfiContext& context, const v2::KvGetRequest& request);
v2::KvSetResponse kv_set(const FfiContext& context, const v2::KvSetRequest& request);
v2::KvDeleteResponse kv_delete(const FfiContext& context, const v2::KvDeleteRequest& request);
v2::KvListResponse kv_list(const FfiContext& context, const v2::KvListRequest& request);

// Guild and group management, calls between apps, AI and tools.
boost::asio::awaitable<v2::GuildCallResponse> guild_call(const FfiContext& context,
                                                         const v2::GuildCallRequest& request);
boost::asio::awaitable<v2::GroupCallResponse> group_call(const FfiContext& context,
                                                         const v2::GroupCallRequest& request);
boost::asio::awaitable<v2::CapCallResponse> cap_call(const FfiContext& context,
                                                     const v2::CapCallRequest& request);
boost::asio::awaitable<v2::AiLayoutResponse> ai_layout(const FfiContext& context,
                                                       const v2::AiLayoutRequest& request);
boost::asio::awaitable<v2::AiChatResponse> ai_chat(const FfiContext& context,
                                                   const v2::AiChatRequest& request);
v2::ToolListResponse tool_list(const FfiContext& context);
boost::asio::awaitable<v2::ToolCallResponse> tool_call(const FfiContext& context,
                                                       const v2::ToolCallRequest& request);

}  // namespace velkor::host_calls::handlers
