// The fixture of the request tests: a host over a temp folder whose store, credentials and
// quotas run on a hand-set clock, an OpenAPI client pointed at a loopback fake platform (bot
// "A" registered, token ready), the pipeline's credential table, and request contexts made
// the way app loading makes them.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "host/ai_relay.h"
#include "host/app_host.h"
#include "host/app_host_internal.h"
#include "host/apps.h"
#include "host/loader.h"
#include "host_calls/request_handling.h"
#include "os/thread_name.h"
#include "pipeline/reply_credentials.h"
#include "proto/codec.h"
#include "qqapi/client.h"
#include "store/store.h"
#include "testing/fake_qq_openapi.h"
#include "testing/ffi_runtime_test_support.h"
#include "testing/host_test_support.h"
#include "testing/scoped.h"

namespace velkor::test {

namespace v2 = ::velkor::app::v2;

inline constexpr std::int64_t kStartMs = 1'700'000'000'000;

// An AI relay that records what it was asked and answers as told after an optional delay,
// waiting on the request runtime without holding its thread.
class TestRelay final : public host::AiRelay {
 public:
  boost::asio::awaitable<host::AiResult> start_ai_layout(std::string content,
                                                         std::string style) override {
    record({{"layout", ""}, {content, style}}, 0);
    co_return co_await answer();
  }
  boost::asio::awaitable<host::AiResult> start_ai_chat(std::vector<host::AiChatTurn> messages,
                                                       std::uint32_t max_tokens) override {
    std::vector<std::pair<std::string, std::string>> got{{"chat", ""}};
    for (auto& m : messages) got.emplace_back(m.role, m.content);
    record(std::move(got), max_tokens);
    co_return co_await answer();
  }

  void reply_with(host::AiResult r, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    result_ = std::move(r);
    delay_ = delay;
  }
  std::vector<std::pair<std::string, std::string>> last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  std::uint32_t last_max_tokens() {
    std::lock_guard lock(mu_);
    return max_tokens_;
  }
  // How many answers the relay has handed back, late ones included.
  int answered() {
    std::lock_guard lock(mu_);
    return answered_;
  }
  std::string thread_name() {
    std::lock_guard lock(mu_);
    return thread_;
  }

 private:
  void record(std::vector<std::pair<std::string, std::string>> got, std::uint32_t max_tokens) {
    std::lock_guard lock(mu_);
    last_ = std::move(got);
    max_tokens_ = max_tokens;
    thread_ = os::current_thread_name();
  }
  boost::asio::awaitable<host::AiResult> answer() {
    host::AiResult r;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      r = result_;
      delay = delay_;
    }
    if (delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    {
      std::lock_guard lock(mu_);
      ++answered_;
    }
    co_return r;
  }

  std::mutex mu_;
  host::AiResult result_ = std::string("ok");
  std::chrono::milliseconds delay_{0};
  std::vector<std::pair<std::string, std::string>> last_;
  std::uint32_t max_tokens_ = 0;
  std::string thread_;
  int answered_ = 0;
};

// Sends the encoded request through the app interface's host_call and decodes the response
// (released through the interface again); a failed call or a response that does not decode
// fails the test and gives an empty response.
inline v2::FfiResponse call_host(const HostApi& api, const std::vector<std::uint8_t>& bytes) {
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  EXPECT_EQ(api.host_call(api.ctx, bytes.data(), bytes.size(), &out, &out_len), 0);
  auto response = proto::decode<v2::FfiResponse>({out, out_len});
  api.free(api.ctx, out, out_len);
  EXPECT_TRUE(response) << response.error();
  return response ? *response : v2::FfiResponse();
}

class FfiTest : public ::testing::Test {
 protected:
  FfiTest() {
    for (const char* sub : {"data", "apps", "dev", "trust", "db"})
      fs::create_directories(root_ / sub);
    auto store = store::open_store(root_ / "db" / "velkor.db", clock_);
    if (!store) ADD_FAILURE() << store.error().to_string();
    store_ = *store;
    log_ = LogRecorder::install();
    api_.client->register_bot_credentials("A", qqapi::BotCredentials{"secret", false});
    api_.client->register_bot_credentials("B", qqapi::BotCredentials{"secret", false});
    fake_.on_token("tok");
    host_ = make_host(host_calls::kHostCallTimeout);
  }
  ~FfiTest() override {
    for (const auto& entry : host_->list_apps()) (void)host::unload_app(*host_, entry->name());
    // The apps' request contexts keep the store for the life of the process: closed here, as
    // the program's exit does, so that its threads are gone before the process ends.
    store_->close();
    log_->uninstall();
  }

  std::shared_ptr<host::AppHost> make_host(std::chrono::milliseconds call_timeout) {
    host::AppHostOptions options;
    options.data_dir = root_ / "data";
    options.apps_dir = root_ / "apps";
    options.dev_dir = root_ / "dev";
    options.trust_dir = root_ / "trust";
    options.bot_ids = [] { return std::vector<std::string>{"A", "B"}; };
    options.store = store_;
    options.log_hub = std::make_shared<host::LogHub>();
    options.audit = std::make_shared<host::AuditRing>();
    options.app_requests = host_calls::make_app_requests(host_calls::AppRequestOptions{
        .openapi = api_.client,
        .reply_credentials = host_calls::reply_credentials_over(credentials_),
        .clock = &clock_,
        .call_timeout = call_timeout,
        .runtime = requests_runtime_.get(),
    });
    return host::AppHost::create(std::move(options));
  }

  // A request context of the app `name` declaring `groups`, as app loading makes one.
  HostApi context_for(const std::string& name, std::vector<std::string> groups,
                      const std::shared_ptr<host::AppHost>& host = nullptr) {
    const auto& h = host ? host : host_;
    return host::AppHostInternals::open_app_context(*h, name, std::move(groups));
  }

  // Loads <apps>/<name> made of the test app `variant` and the manifest members `extra`.
  void load(const std::string& name, std::string_view variant, std::string_view extra = "") {
    const fs::path folder = root_ / "apps" / name;
    fs::create_directories(folder);
    fs::copy_file(test_app_library(variant), folder / (name + ".so"),
                  fs::copy_options::overwrite_existing);
    write_file(folder / "manifest.json",
               "{\"name\": \"" + name + "\", \"subscribe\": []" + std::string(extra) + "}");
    auto loaded = host::load_app(*host_, folder);
    ASSERT_TRUE(loaded) << loaded.error();
  }

  static v2::FfiResponse call(const HostApi& api, const v2::FfiRequest& request) {
    auto bytes = proto::encode(request);
    EXPECT_TRUE(bytes);
    return call_host(api, *bytes);
  }

  // Registers a credential the way the pipeline does for an inbound event.
  void register_credential(const std::string& bot, const std::string& id, std::int32_t uses,
                           std::int64_t lifetime_ms = 300000) {
    credentials_->put(bot, id, pipeline::ReplyCredential{clock_.now_ms() + lifetime_ms, 1, uses});
  }

  velkor::test::OwnedFfiRuntime requests_runtime_;  // goes last: the apps' contexts use it
  velkor::test::TempDir dir_;
  fs::path root_ = dir_.path();
  core::ManualClock clock_{kStartMs};
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<LogRecorder> log_;
  velkor::test::FakeQqOpenApi fake_;
  qqapi::OpenApiClients api_ = qqapi::build_openapi_client(
      qqapi::QqEndpoints{.api_base = fake_.base_url(),
                         .sandbox_api_base = fake_.base_url() + "/sandbox",
                         .token_url = fake_.token_url()},
      clock_, qqapi::HttpLimits{std::chrono::seconds(5), std::chrono::seconds(10)},
      qqapi::HttpLimits{std::chrono::seconds(5), std::chrono::seconds(10)});
  std::shared_ptr<pipeline::ReplyCredentialTable> credentials_ =
      std::make_shared<pipeline::ReplyCredentialTable>();
  std::shared_ptr<host::AppHost> host_;
};

}  // namespace velkor::test
