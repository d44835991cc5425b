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

namespace velkor::test {

inline constexpr const char* kBot = "bot1";
inline constexpr const char* kSecret = "s3cret";
inline constexpr const char* kToken = "tok1";

// Limits for the exchanges that a hung fake is meant to end: short, so that the test ends
// quickly. Exchanges that must complete get kRoomyLimits.
inline constexpr qqapi::HttpLimits kShortLimits{std::chrono::seconds(5),
                                                std::chrono::milliseconds(1500)};
// Upload limits whose total is far above kShortLimits'; a reply paced far inside the stall
// limit keeps it so on a loaded machine.
inline constexpr qqapi::HttpLimits kShortUploadLimits{
    std::chrono::seconds(5), std::chrono::seconds(20), std::chrono::seconds(2)};

// Limits for exchanges that must complete however busy the machine is.
inline constexpr qqapi::HttpLimits kRoomyLimits{std::chrono::seconds(5), std::chrono::seconds(20)};

struct FakePlatform {
  test::FakeQqOpenApi fake;
  core::ManualClock clock{1'700'000'000'000};
  // The production base is the fake itself; the sandbox base is the fake under "/sandbox".
  qqapi::OpenApiClients api;

  // Without `with_token` the token endpoint has no script (it answers 404). `limits` bound the
  // OpenAPI calls and the token requests: a test that means a limit to end an exchange passes
  // kShortLimits.
  explicit FakePlatform(bool with_token = true, qqapi::HttpLimits limits = kRoomyLimits)
      : api(qqapi::build_openapi_client(
            qqapi::QqEndpoints{.api_base = fake.base_url(),
                               .sandbox_api_base = fake.base_url() + "/sandbox",
                               .token_url = fake.token_url()},
            clock, limits, limits, kShortUploadLimits)) {
    api.client->register_bot_credentials(kBot, qqapi::BotCredentials{kSecret, false});
    if (with_token) fake.on_token(kToken);
  }

  const qqapi::OpenApiClient& client() const { return *api.client; }
  qqapi::TokenStore& tokens() const { return *api.tokens; }
};

// Endpoints where nothing listens (port 9 of the loopback): sessions keep failing to connect
// until they are stopped.
inline qqapi::QqEndpoints unreachable_endpoints() {
  return {.api_base = "http://127.0.0.1:9",
          .sandbox_api_base = "http://127.0.0.1:9",
          .token_url = "http://127.0.0.1:9/app/getAppAccessToken"};
}

}  // namespace velkor::test
