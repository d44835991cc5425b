// Addresses of the platform: production and sandbox OpenAPI and the access-token endpoint.
#pragma once

#include <string>

namespace velkor::qqapi {

struct QqEndpoints {
  std::string api_base = "https://api.sgroup.qq.com";
  std::string sandbox_api_base = "https://sandbox.api.sgroup.qq.com";
  std::string token_url = "https://bots.qq.com/app/getAppAccessToken";

  // The defaults, each replaced by its environment variable when that is set and not empty:
  // VELKOR_QQ_API_BASE, VELKOR_QQ_SANDBOX_API_BASE, VELKOR_QQ_TOKEN_URL. Trailing slashes of
  // the two bases are dropped, since request paths begin with "/".
  static QqEndpoints from_environment();
};

}  // namespace velkor::qqapi
