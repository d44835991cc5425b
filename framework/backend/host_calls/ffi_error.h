// How the host builds the errors that apps receive inside FfiResponse, and their codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/app.pb.h"
#include "qqapi/error.h"

namespace velkor::host_calls {

inline constexpr std::int32_t kErrBotNotAssigned = 1001;
inline constexpr std::int32_t kErrRetryable = 1003;  // time-outs, store and task failures
inline constexpr std::int32_t kErrBadRequest = 1004;
inline constexpr std::int32_t kErrReplyCredential = 1101;
inline constexpr std::int32_t kErrActiveQuota = 1102;
inline constexpr std::int32_t kErrCapability = 1201;
inline constexpr std::int32_t kErrBus = 1301;
inline constexpr std::int32_t kErrAi = 1302;
inline constexpr std::int32_t kErrToolUnknown = 1303;

inline constexpr std::int32_t kSourcePlatform = 1;
inline constexpr std::int32_t kSourceFramework = 2;

// Each keeps its texts UTF-8, as protobuf strings must be: bytes outside UTF-8 (a parser's
// description may quote what an app sent) become U+FFFD.
//
// Source framework, no trace id, retryable exactly when `code` is 1003.
::velkor::app::v2::FfiError ffi_error(std::int32_t code, std::string text);
// Source framework, no trace id, retryable exactly when `code` is 1002 or 1003.
::velkor::app::v2::FfiError framework_error(std::int32_t code, std::string text);
// Code, message, trace id and retryable copied; source platform when the platform reported it.
::velkor::app::v2::FfiError ffi_error_from_api(const qqapi::ApiError& error);

// Exact, case-sensitive membership of `name` in the app's declared capability groups.
bool capability_declared(const std::vector<std::string>& groups, std::string_view name);
// 1201 "未声明 <group> 能力组（manifest.capabilities）".
::velkor::app::v2::FfiError capability_error(std::string_view group);

}  // namespace velkor::host_calls
