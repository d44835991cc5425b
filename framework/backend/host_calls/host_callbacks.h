// The three functions of HostApi: the request/response exchange, the release of response
// buffers and the app log. Each marks its thread as outside app code while it runs, so that a
// fault in here is a fault of the host.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace velkor::host_calls {

// The top-level FfiResponse error code for requests that cannot be served.
inline constexpr std::int32_t kInvalidRequestCode = 1004;

// Returns -1 when ctx, out_ptr or out_len is null (nothing is written). Otherwise writes an encoded
// FfiResponse (allocated with malloc, exactly as long as its encoding) through out_ptr/out_len and
// returns 0. Bytes that do not decode answer the top-level error 1004 "FfiRequest 解码失败:
// <reason>"; a decoded request runs as a task on the request runtime (dispatch_ffi_request) while
// the calling thread waits for its answer at most the host's call timeout (60 s unless configured
// otherwise), after which the answer is the top-level error 1003 host_call_timeout_text(limit)
// (retryable) and the task's late answer is dropped. When the context's runtime is missing or
// shut down (FfiRuntime::shutdown), such a request is answered at once with the top-level error
// 1003 kFfiRuntimeClosedText (retryable).
std::int32_t ffi_host_call(void* ctx, const std::uint8_t* req, std::size_t req_len,
                           std::uint8_t** out_ptr, std::size_t* out_len) noexcept;

// "宿主调用超时（<limit>）": the limit in whole seconds ("60s") when it is a whole number of
// seconds, else in milliseconds ("300ms").
std::string host_call_timeout_text(std::chrono::milliseconds limit);

// Releases a buffer of ffi_host_call; does nothing for a null pointer or a zero length.
void ffi_host_free(void* ctx, std::uint8_t* ptr, std::size_t len) noexcept;

// One app log line: at most the first 65536 bytes, invalid UTF-8 replaced, cut by
// truncate_log_message; level 0 DEBUG, 2 WARN, 3 ERROR, anything else INFO. Logged with the
// target "app" and the field app, and pushed to the log hub under the app's name whatever the
// log filter says. Does nothing when ctx is null.
void ffi_host_log(void* ctx, std::int32_t level, const std::uint8_t* msg, std::size_t len) noexcept;

}  // namespace velkor::host_calls
