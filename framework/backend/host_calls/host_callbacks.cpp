#include "host_calls/host_callbacks.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/blocking_deadline.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/utf8.h"
#include "host/logs.h"
#include "host_calls/ffi_context.h"
#include "host_calls/ffi_dispatch.h"
#include "host_calls/ffi_error.h"
#include "host_calls/ffi_handlers.h"
#include "host_calls/ffi_runtime.h"
#include "os/fault_guard.h"
#include "proto/codec.h"

namespace velkor::host_calls {
namespace {

namespace v2 = ::velkor::app::v2;

constexpr std::size_t kMaxLogInputBytes = 65536;

v2::FfiResponse top_level_error(std::int32_t code, std::string message) {
  v2::FfiResponse response;
  *response.mutable_error() = ffi_error(code, std::move(message));
  return response;
}

// The one-shot hand-over of a request task's answer to the waiting app thread. An answer that
// arrives after the wait gave up is dropped.
class AnswerSlot {
 public:
  void deliver(v2::FfiResponse response) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    answer_ = std::move(response);
    closed_ = true;
    ready_.notify_all();
  }
  // The task ended without an answer.
  void abandon() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  // The answer, or none when the deadline passed or the task ended without one.
  std::optional<v2::FfiResponse> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return closed_; });
    closed_ = true;  // from here on a late answer is dropped
    return std::move(answer_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  bool closed_ = false;
  std::optional<v2::FfiResponse> answer_;
};

// Requests whose work cannot outlast the wait of the full host-call limit: the store's busy
// wait (5 s) bounds the key-value requests; sending and recalling are bounded by the call's
// deadline, which the platform client's exchanges keep to (a token request, a call, and after a
// refused token both again, or an upload, would together outlast it). Handing them to the request
// runtime and back would cost two thread hand-offs per request, and four for a send; the calling
// thread runs them itself. With a shorter limit they go to the runtime as before, so that the limit
// still holds.
bool answers_on_calling_thread(v2::FfiRequest::KindCase kind, std::chrono::milliseconds limit) {
  if (limit < kHostCallTimeout) return false;
  switch (kind) {
    case v2::FfiRequest::kKvGet:
    case v2::FfiRequest::kKvSet:
    case v2::FfiRequest::kKvDelete:
    case v2::FfiRequest::kKvList:
    case v2::FfiRequest::kToolList:
    case v2::FfiRequest::kSendMessage:
    case v2::FfiRequest::kRecallMessage:
    case v2::FfiRequest::KIND_NOT_SET:
      return true;
    default:
      return false;
  }
}

// Runs the request's task on an io_context of this call, on the calling thread, its blocking
// calls included.
v2::FfiResponse answer_here(const FfiContext& context, v2::FfiRequest request,
                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const core::BlockingDeadline bounded(deadline);
  handlers::AnswerHere blocking_calls_here;
  if (auto now = dispatch_ffi_request_now(context, request)) return std::move(*now);
  // Owned by this call: the calling thread may be one an app started and ends at any time.
  boost::asio::io_context here(1);
  std::optional<v2::FfiResponse> response;
  boost::asio::co_spawn(
      here, dispatch_ffi_request(context, std::move(request)),
      [&response](std::exception_ptr, v2::FfiResponse answer) { response = std::move(answer); });
  here.run();
  // An answer that came after the deadline is the timeout's, as on the request runtime.
  if (response && std::chrono::steady_clock::now() < deadline) return std::move(*response);
  return top_level_error(kErrRetryable, host_call_timeout_text(limit));
}

// The request's task on the runtime. The context outlives it: contexts are never freed.
boost::asio::awaitable<void> answer_into(const FfiContext& context, v2::FfiRequest request,
                                         std::shared_ptr<AnswerSlot> slot) {
  slot->deliver(co_await dispatch_ffi_request(context, std::move(request)));
}

v2::FfiResponse answer(const FfiContext& context, std::span<const std::uint8_t> bytes) {
  auto request = proto::decode_ffi_request(bytes);
  if (!request) {
    return top_level_error(kInvalidRequestCode, "FfiRequest 解码失败: " + request.error());
  }
  // In flight from here until the answer: a runtime closing meanwhile waits for it. Without a
  // runtime only the requests answered here are served.
  const auto admitted = context.runtime ? context.runtime->admit() : FfiRuntime::Admission();
  if (context.runtime && !admitted) return top_level_error(kErrRetryable, kFfiRuntimeClosedText);
  const auto limit = context.services ? context.services->call_timeout : kHostCallTimeout;
  if (answers_on_calling_thread(request->kind_case(), limit)) {
    return answer_here(context, std::move(*request), limit);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto slot = std::make_shared<AnswerSlot>();
  const bool started =
      context.runtime && context.runtime->start(answer_into(context, std::move(*request), slot),
                                                [slot](std::exception_ptr) { slot->abandon(); });
  if (!started) return top_level_error(kErrRetryable, kFfiRuntimeClosedText);
  if (auto response = slot->wait_until(deadline)) return std::move(*response);
  return top_level_error(kErrRetryable, host_call_timeout_text(limit));
}

log::Level level_of(std::int32_t level) {
  switch (level) {
    case 0:
      return log::Level::kDebug;
    case 2:
      return log::Level::kWarn;
    case 3:
      return log::Level::kError;
    default:
      return log::Level::kInfo;
  }
}

}  // namespace

std::string host_call_timeout_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return fmt::format("宿主调用超时（{}s）", ms / 1000);
  return fmt::format("宿主调用超时（{}ms）", ms);
}

std::int32_t ffi_host_call(void* ctx, const std::uint8_t* req, std::size_t req_len,
                           std::uint8_t** out_ptr, std::size_t* out_len) noexcept {
  // Without somewhere to write the answer the call is refused like a null ctx: writing
  // through a null pointer would fault in the host, outside the app's guard.
  if (ctx == nullptr || out_ptr == nullptr || out_len == nullptr) return -1;
  os::OutsideGuard outside;
  try {
    std::span<const std::uint8_t> bytes;
    if (req != nullptr) bytes = {req, req_len};
    v2::FfiResponse response = answer(*static_cast<const FfiContext*>(ctx), bytes);
    auto size = proto::encoded_size(response);
    if (!size) {
      response = top_level_error(kInvalidRequestCode, std::move(size.error()));
      size = proto::encoded_size(response);
      if (!size) return -1;
    }
    // Encoded straight into the block the app frees through ffi_host_free.
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(std::max<std::size_t>(1, *size)));
    if (buffer == nullptr) return -1;
    proto::encode_sized(response, buffer);
    *out_ptr = buffer;
    *out_len = *size;
    return 0;
  } catch (...) {
    return -1;
  }
}

void ffi_host_free(void*, std::uint8_t* ptr, std::size_t len) noexcept {
  if (ptr == nullptr || len == 0) return;
  std::free(ptr);
}

void ffi_host_log(void* ctx, std::int32_t level, const std::uint8_t* msg,
                  std::size_t len) noexcept {
  if (ctx == nullptr) return;
  os::OutsideGuard outside;
  try {
    const auto& context = *static_cast<const FfiContext*>(ctx);
    std::string text;
    if (msg != nullptr && len > 0) {
      text = core::utf8_lossy(
          std::string_view(reinterpret_cast<const char*>(msg), std::min(len, kMaxLogInputBytes)));
    }
    text = host::truncate_log_message(std::move(text));
    const log::Level mapped = level_of(level);
    log::emit(mapped, "app", text, {{"app", context.app_name}});
    if (context.host && context.host->log_hub) {
      host::push_log_entry(*context.host->log_hub,
                           host::LogLine{context.app_name, std::string(log::level_name(mapped)),
                                         std::move(text), core::now_ms()});
    }
  } catch (...) {
    // A log line is not worth an exception crossing into the app.
  }
}

HostApi hand_out_context(std::shared_ptr<FfiContext> context) {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::shared_ptr<FfiContext>>();  // never destroyed
  HostApi api{context.get(), ffi_host_call, ffi_host_free, ffi_host_log};
  std::lock_guard lock(mutex);
  kept->push_back(std::move(context));
  return api;
}

}  // namespace velkor::host_calls
