// Shared pieces of the pipeline's tests: a loopback fake platform with an OpenAPI client for
// bot "B", a real store in a temporary folder, and a logger that keeps every record.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "qqapi/client.h"
#include "store/store.h"
#include "store/test_support.h"
#include "testing/fake_qq_openapi.h"

namespace velkor::pipeline::testing {

inline constexpr const char* kBot = "B";

// Keeps every record of the levels it lets through; restores the previous logger when it goes.
class LogCapture {
 public:
  explicit LogCapture(log::Level min_level = log::Level::Trace)
      : logger_(std::make_shared<Capture>(min_level)), previous_(log::set_logger(logger_)) {}
  ~LogCapture() { log::set_logger(previous_); }

  std::vector<log::Record> records() const {
    std::lock_guard lock(logger_->mu);
    return logger_->records;
  }
  std::vector<log::Record> with_message(std::string_view message) const {
    std::vector<log::Record> out;
    for (auto& r : records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  std::vector<log::Record> starting_with(std::string_view prefix) const {
    std::vector<log::Record> out;
    for (auto& r : records()) {
      if (r.message.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

 private:
  struct Capture : log::Logger {
    explicit Capture(log::Level min) : min_level(min) {}
    bool enabled(log::Level level, std::string_view) const override { return level >= min_level; }
    void log(const log::Record& record) override {
      std::lock_guard lock(mu);
      records.push_back(record);
    }
    log::Level min_level;
    mutable std::mutex mu;
    std::vector<log::Record> records;
  };
  std::shared_ptr<Capture> logger_;
  std::shared_ptr<log::Logger> previous_;
};

// The text of field `name` of `record`, or "<none>".
inline std::string field_text(const log::Record& record, std::string_view name) {
  for (const auto& f : record.fields) {
    if (f.name == name) return f.value.to_string();
  }
  return "<none>";
}

// A fake platform on loopback; the OpenAPI client has bot "B" registered with a valid token.
struct FakePlatform {
  std::unique_ptr<velkor::testing::FakeQqOpenApi> server =
      std::make_unique<velkor::testing::FakeQqOpenApi>();
  velkor::testing::FakeQqOpenApi& fake = *server;  // valid until shut_down()
  std::shared_ptr<qqapi::OpenApiClient> client =
      qqapi::build_openapi_client(
          qqapi::QqEndpoints{.api_base = fake.base_url(),
                             .sandbox_api_base = fake.base_url() + "/sandbox",
                             .token_url = fake.token_url()},
          core::Clock::system(),
          qqapi::HttpLimits{std::chrono::seconds(2), std::chrono::seconds(5)},
          qqapi::HttpLimits{std::chrono::seconds(2), std::chrono::seconds(5)})
          .client;

  FakePlatform() {
    client->register_bot_credentials(kBot, qqapi::BotCredentials{"secret", false});
    fake.on_token("tok");
  }

  // Stops the server now, cutting hanging replies short; `fake` is gone afterwards.
  void shut_down() { server.reset(); }
};

// A store on a fresh file in a temporary folder, timed by `clock`.
struct TempStore {
  explicit TempStore(const core::Clock& clock = core::Clock::system())
      : store(*store::open_store(dir.path() / "velkor.db", clock)) {}
  store::testing::TempDir dir;
  std::shared_ptr<store::Store> store;
};

// Polls `done` until it holds or `limit` passes; true when it held. For outcomes of tasks that
// run beside the test (the limit is generous, never a speed requirement).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velkor::pipeline::testing
