// The whole road of an event and its reply on loopback, for tests and benchmarks: the fake
// gateway delivers dispatches to a gateway session of bot "B", the pipeline publishes them,
// the host routes them to a loaded app (the test app variant "reply", which answers every
// group message with a passive reply through host_call), and the reply reaches the fake
// OpenAPI. Store, pipeline, credentials and host share one hand-set clock that stays put.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/async/cancellation.h"
#include "host/app_host.h"
#include "host/apps.h"
#include "host/dispatch.h"
#include "host/loader.h"
#include "host_calls/request_handling.h"
#include "store/store.h"
#include "testing/event_path_test_support.h"
#include "testing/fake_qq_openapi.h"
#include "testing/ffi_runtime_test_support.h"

namespace velkor::test {

class EventReplyHarness {
 public:
  static constexpr const char* kBot = "B";
  static constexpr const char* kApp = "echo";

  // `app_library`: the built test app variant "reply".
  explicit EventReplyHarness(const std::filesystem::path& app_library,
                             std::chrono::seconds lifetime = std::chrono::seconds(120))
      : fake_(lifetime), path_(init_and_make_path(lifetime)) {
    const std::filesystem::path folder = root_ / "apps" / kApp;
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(app_library, folder / "echo.so");
    std::ofstream(folder / "manifest.json")
        << R"({"name": "echo", "subscribe": ["GROUP_AT_MESSAGE_CREATE"], "capabilities": ["send"]})";

    host::AppHostOptions options;
    options.data_dir = root_ / "data";
    options.apps_dir = root_ / "apps";
    options.dev_dir = root_ / "dev";
    options.trust_dir = root_ / "trust";
    options.bot_ids = [] { return std::vector<std::string>{kBot}; };
    options.store = store_;
    options.log_hub = std::make_shared<host::LogHub>();
    options.audit = std::make_shared<host::AuditRing>();
    options.app_requests = host_calls::make_app_requests(host_calls::AppRequestOptions{
        .openapi = client_,
        // The pipeline's own table, which the path owns for longer than the host uses it.
        .reply_credentials =
            host_calls::reply_credentials_over(std::shared_ptr<pipeline::ReplyCredentialTable>(
                std::shared_ptr<void>(), &path_->credentials())),
        .clock = &clock_,
        .runtime = requests_runtime_.get(),
    });
    host_ = host::AppHost::create(std::move(options));
    if (auto loaded = host::load_app(*host_, folder); !loaded)
      throw std::runtime_error(loaded.error());

    path_->gateway.on_connection(
        [this](velkor::test::FakeGatewayConnection& c) -> boost::asio::awaitable<void> {
          co_await play(c);
        });
  }

  ~EventReplyHarness() {
    stopping_ = true;
    path_->stop();
    shutdown_.cancel();
    if (dispatch_thread_.joinable()) dispatch_thread_.join();
    io_.stop();
    if (router_.joinable()) router_.join();
    (void)host::unload_app(*host_, kApp);
    // The gateway's thread plays the script on this harness's frames_ and mutex_, members
    // that go before path_ (which owns the gateway): the host, then the path with the gateway
    // and its thread, go first.
    host_.reset();
    path_.reset();
    // The app's request context keeps the store for the life of the process: closed here, as
    // the program's exit does.
    store_->close();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  EventReplyHarness(const EventReplyHarness&) = delete;
  EventReplyHarness& operator=(const EventReplyHarness&) = delete;

  void start() {
    auto [tx, rx] =
        core::make_blocking_channel<host::AppEventMessage>(host::kDispatchChannelCapacity);
    boost::asio::co_spawn(
        io_, host::route_events_to_dispatch(path_->subscribe(), std::move(tx), shutdown_),
        boost::asio::detached);
    router_ = std::thread([this] { io_.run(); });
    // Throws when the system refuses the thread: the harness cannot run without it.
    dispatch_thread_ = host::start_dispatch_thread(std::move(rx), host_, shutdown_).value();
    path_->start();
  }

  // Queues a GROUP_AT_MESSAGE_CREATE dispatch (event id, message id, group, content) for the
  // gateway to send.
  void deliver_group_at_message(const std::string& event_id, const std::string& message_id,
                                const std::string& group, const std::string& content) {
    const nlohmann::json d = {{"id", message_id},
                              {"group_openid", group},
                              {"content", content},
                              {"author", {{"member_openid", "U1"}}}};
    std::lock_guard lock(mutex_);
    frames_.push_back(test::dispatch_frame(++seq_, "GROUP_AT_MESSAGE_CREATE", event_id, d));
  }

  velkor::test::FakeQqOpenApi& platform() { return fake_; }
  store::Store& store() { return *store_; }
  host::AppHost& host() { return *host_; }
  pipeline::ReplyCredentialTable& credentials() { return path_->credentials(); }

 private:
  std::unique_ptr<test::EventPathHarness> init_and_make_path(std::chrono::seconds) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velkor-e2e-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const char* sub : {"data", "apps", "dev", "trust", "db"}) {
      std::filesystem::create_directories(root_ / sub);
    }
    auto store = store::open_store(root_ / "db" / "velkor.db", clock_);
    if (!store) throw std::runtime_error(store.error().to_string());
    store_ = *store;
    client_ = qqapi::build_openapi_client(
                  qqapi::QqEndpoints{.api_base = fake_.base_url(),
                                     .sandbox_api_base = fake_.base_url() + "/sandbox",
                                     .token_url = fake_.token_url()},
                  clock_, qqapi::HttpLimits{std::chrono::seconds(5), std::chrono::seconds(10)},
                  qqapi::HttpLimits{std::chrono::seconds(5), std::chrono::seconds(10)})
                  .client;
    client_->register_bot_credentials(kBot, qqapi::BotCredentials{"secret", false});
    fake_.on_token("tok", "7200");
    return std::make_unique<test::EventPathHarness>(kBot, store_, client_, clock_);
  }

  static std::string ready_frame() {
    return test::dispatch_frame(1, "READY", "",
                                {{"session_id", "s1"}, {"user", {{"username", "bot"}}}});
  }

  // Hello, the identify, READY, then the queued dispatches as they come, until the harness
  // stops.
  boost::asio::awaitable<void> play(velkor::test::FakeGatewayConnection& c) {
    co_await c.send_text(test::hello_frame());
    if (!co_await c.next_text(std::chrono::seconds(20))) co_return;
    co_await c.send_text(ready_frame());
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    while (!stopping_) {
      std::deque<std::string> ready;
      {
        std::lock_guard lock(mutex_);
        ready.swap(frames_);
      }
      for (auto& frame : ready) co_await c.send_text(std::move(frame));
      tick.expires_after(std::chrono::microseconds(200));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
  }

  velkor::test::OwnedFfiRuntime requests_runtime_;  // goes last: the app's context uses it
  core::ManualClock clock_{1'700'000'000'000};
  std::filesystem::path root_;
  std::shared_ptr<store::Store> store_;
  velkor::test::FakeQqOpenApi fake_;
  std::shared_ptr<qqapi::OpenApiClient> client_;
  std::unique_ptr<test::EventPathHarness> path_;
  std::shared_ptr<host::AppHost> host_;
  core::CancellationToken shutdown_;
  boost::asio::io_context io_;
  std::thread router_;
  std::thread dispatch_thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::deque<std::string> frames_;
  std::int64_t seq_ = 1;  // READY is 1
};

}  // namespace velkor::test
