// A fake platform on loopback and an OpenAPI client pointed at it, for the tests of this
// folder. The bot "bot1" (secret "s3cret", production) is registered; its token is "tok1"
// (valid for 7200 s).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/clock.h"
#include "qqapi/client.h"
#include "testing/fake_qq_openapi.h"

namespace velkor::qqapi::test {

inline constexpr const char* kBot = "bot1";
inline constexpr const char* kSecret = "s3cret";
inline constexpr const char* kToken = "tok1";

// Limits short enough that a hung fake ends a test quickly, long enough for a loaded machine.
inline constexpr HttpLimits kShortLimits{std::chrono::seconds(5), std::chrono::milliseconds(1500)};
// Upload limits whose total is far above kShortLimits' and whose stall limit is below it.
inline constexpr HttpLimits kShortUploadLimits{std::chrono::seconds(5), std::chrono::seconds(20),
                                               std::chrono::seconds(1)};

struct FakePlatform {
  testing::FakeQqOpenApi fake;
  core::ManualClock clock{1'700'000'000'000};
  // The production base is the fake itself; the sandbox base is the fake under "/sandbox".
  OpenApiClients api =
      build_openapi_client(QqEndpoints{.api_base = fake.base_url(),
                                       .sandbox_api_base = fake.base_url() + "/sandbox",
                                       .token_url = fake.token_url()},
                           clock, kShortLimits, kShortLimits, kShortUploadLimits);

  // Without `with_token` the token endpoint has no script (it answers 404).
  explicit FakePlatform(bool with_token = true) {
    api.client->register_bot_credentials(kBot, BotCredentials{kSecret, false});
    if (with_token) fake.on_token(kToken);
  }

  const OpenApiClient& client() const { return *api.client; }
  TokenStore& tokens() const { return *api.tokens; }
};

}  // namespace velkor::qqapi::test
