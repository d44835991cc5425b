// A failed call of the cloud platform, and the codes the client itself produces.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velkor::cloud {

struct PlatformError {
  std::string code;     // an upper-case identifier, the client's own or the platform's
  std::string message;  // for the operator

  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

// The platform's reply, or why the call failed.
using PlatformResult = std::expected<nlohmann::json, PlatformError>;

inline constexpr std::string_view kNetworkError = "NETWORK_ERROR";
inline constexpr std::string_view kEncDecrypt = "ENC_DECRYPT";
inline constexpr std::string_view kEncSeal = "ENC_SEAL";
inline constexpr std::string_view kTokenInvalid = "TOKEN_INVALID";
inline constexpr std::string_view kAuthExpired = "AUTH_EXPIRED";
inline constexpr std::string_view kHttpError = "HTTP_ERROR";
inline constexpr std::string_view kNotLoggedIn = "NOT_LOGGED_IN";
inline constexpr std::string_view kNotConfigured = "PLATFORM_NOT_CONFIGURED";

inline constexpr std::string_view kNetworkErrorText = "无法连接平台服务（{}）: {}";
inline constexpr std::string_view kMissingKeyText = "响应已加密但本地缺少加密钥（请重新登录）";
inline constexpr std::string_view kDecryptFailedText = "加密响应解密失败";
inline constexpr std::string_view kSealFailedText = "请求加密失败";
inline constexpr std::string_view kNotLoggedInText = "尚未登录平台账号";
inline constexpr std::string_view kHttpStatusText = "平台服务返回 HTTP {}";
// Why every cloud feature is refused when the program knows no cloud platform. The console
// pages show the same text (frontend/src/pages/platform.jsx).
inline constexpr std::string_view kNotConfiguredText =
    "未配置云平台，云端功能（平台账号、应用商店、协议与公告）已关闭；如需启用，请设置环境变量 "
    "VELKOR_PLATFORM_ENDPOINT（也可在构建时用 -DVELKOR_DEFAULT_PLATFORM_ENDPOINT 指定）后重启程序";

}  // namespace velkor::cloud
