#include "host_calls/ffi_error.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/utf8.h"

namespace velkor::host_calls {
namespace {

namespace v2 = ::velkor::app::v2;

// The texts of an FfiError are protobuf strings, which an app's decoder refuses unless they are
// UTF-8. Some carry what an app or a peer sent (a JSON parser's description quotes the bytes it
// stopped at): those bytes are replaced rather than passed on.
std::string as_utf8(std::string text) {
  if (core::is_valid_utf8(text)) return text;
  return core::utf8_lossy(text);
}

v2::FfiError make(std::int32_t code, std::string text, bool retryable) {
  v2::FfiError error;
  error.set_code(code);
  error.set_message(as_utf8(std::move(text)));
  error.set_retryable(retryable);
  error.set_source(kSourceFramework);
  return error;
}

}  // namespace

v2::FfiError ffi_error(std::int32_t code, std::string text) {
  return make(code, std::move(text), code == kErrRetryable);
}

v2::FfiError framework_error(std::int32_t code, std::string text) {
  return make(code, std::move(text), code == 1002 || code == kErrRetryable);
}

v2::FfiError ffi_error_from_api(const qqapi::ApiError& api) {
  v2::FfiError error;
  error.set_code(static_cast<std::int32_t>(api.code));
  error.set_message(as_utf8(api.message));
  error.set_trace_id(as_utf8(api.trace_id));
  error.set_retryable(api.retryable);
  error.set_source(api.from_platform ? kSourcePlatform : kSourceFramework);
  return error;
}

bool capability_declared(const std::vector<std::string>& groups, std::string_view name) {
  return std::ranges::find(groups, name) != groups.end();
}

v2::FfiError capability_error(std::string_view group) {
  return ffi_error(kErrCapability, fmt::format("未声明 {} 能力组（manifest.capabilities）", group));
}

}  // namespace velkor::host_calls
