#include "host_calls/ffi_error.h"

#include <fmt/format.h>

#include <algorithm>

namespace velkor::host_calls {
namespace {

namespace v2 = ::velkor::app::v2;

v2::FfiError make(std::int32_t code, std::string text, bool retryable) {
  v2::FfiError error;
  error.set_code(code);
  error.set_message(std::move(text));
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
  error.set_message(api.message);
  error.set_trace_id(api.trace_id);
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
