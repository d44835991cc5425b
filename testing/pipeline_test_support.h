// Shared pieces of the pipeline's tests: a loopback fake platform with an OpenAPI client for
// bot "B" and a real store in a temporary folder, beside the shared log capture and wait.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/clock.h"
#include "qqapi/client.h"
#include "store/store.h"
#include "testing/eventually.h"
#include "testing/fake_qq_openapi.h"
#include "testing/log_capture.h"
#include "testing/store_test_support.h"

namespace velkor::test {

inline constexpr const char* kPipelineBot = "B";

// Limits of the OpenAPI calls and token requests of PipelinePlatform: a hung reply ends by them.
inline constexpr qqapi::HttpLimits kPipelineLimits{std::chrono::seconds(2),
                                                   std::chrono::seconds(5)};

// A fake platform on loopback; the OpenAPI client has bot "B" registered with a valid token.
struct PipelinePlatform {
  std::unique_ptr<velkor::test::FakeQqOpenApi> server =
      std::make_unique<velkor::test::FakeQqOpenApi>();
  velkor::test::FakeQqOpenApi& fake = *server;  // valid until shut_down()
  std::shared_ptr<qqapi::OpenApiClient> client;

  explicit PipelinePlatform(qqapi::HttpLimits limits = kPipelineLimits)
      : client(qqapi::build_openapi_client(
                   qqapi::QqEndpoints{.api_base = fake.base_url(),
                                      .sandbox_api_base = fake.base_url() + "/sandbox",
                                      .token_url = fake.token_url()},
                   core::Clock::system(), limits, limits)
                   .client) {
    client->register_bot_credentials(kPipelineBot, qqapi::BotCredentials{"secret", false});
    fake.on_token("tok");
  }

  // Stops the server now, cutting hanging replies short; `fake` is gone afterwards.
  void shut_down() { server.reset(); }
};

// A store on a fresh file in a temporary folder, timed by `clock`.
struct TempStore {
  explicit TempStore(const core::Clock& clock = core::Clock::system())
      : store(*store::open_store(dir.path() / "velkor.db", clock)) {}
  test::TempDir dir;
  std::shared_ptr<store::Store> store;
};

}  // namespace velkor::test
