// The whole event path on loopback, for tests and benchmarks: a fake gateway playing the
// caller's script, one gateway session of a bot, the pipeline loop and the app-event
// broadcast, on an io_context run by two threads. The caller brings the store and the OpenAPI
// client (whose token store the session uses too).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/async/blocking_pool.h"
#include "core/async/watch.h"
#include "gateway/session.h"
#include "pipeline/event_fields.h"
#include "pipeline/loop.h"
#include "pipeline/reply_credentials.h"
#include "pipeline/side_tasks.h"
#include "proto/app.pb.h"
#include "qqapi/client.h"
#include "store/store.h"
#include "testing/fake_gateway.h"
#include "testing/gateway_frames.h"

namespace velkor::test {

// A dispatch frame; no "id" member when `id` is empty.
inline std::string dispatch_frame(std::int64_t seq, std::string_view t, std::string_view id,
                                  const nlohmann::json& d) {
  nlohmann::json frame = {{"op", 0}, {"s", seq}, {"t", t}, {"d", d}};
  if (!id.empty()) frame["id"] = id;
  return frame.dump();
}

class EventPathHarness {
 public:
  EventPathHarness(std::string bot_id, std::shared_ptr<store::Store> store,
                   std::shared_ptr<qqapi::OpenApiClient> client, const core::Clock& clock)
      : bot_id_(std::move(bot_id)),
        client_(std::move(client)),
        pipeline_(std::make_shared<pipeline::Pipeline>(
            pipeline::PipelineDeps{std::move(store), client_, credentials_, events_, &clock},
            std::make_shared<pipeline::SideTasks>())) {}

  ~EventPathHarness() { stop(); }
  EventPathHarness(const EventPathHarness&) = delete;
  EventPathHarness& operator=(const EventPathHarness&) = delete;

  // Add scripts before start().
  velkor::test::FakeGateway gateway;

  // A receiver of the app-event broadcast; take it before start() to see every event.
  core::BroadcastReceiver<app::v2::AppEvent> subscribe() { return events_.subscribe(); }

  pipeline::Pipeline& pipeline() { return *pipeline_; }
  pipeline::ReplyCredentialTable& credentials() { return *credentials_; }
  const core::WatchObserver<gateway::SessionStatus>& status() const { return *status_; }

  void start() {
    auto [tx, rx] = core::make_channel<gateway::GatewayEvent>(io_.get_executor(),
                                                              gateway::kGatewayEventCapacity);
    auto [status_tx, status_rx] = core::make_watch(gateway::SessionStatus::starting());
    status_.emplace(std::move(status_rx));
    gateway::SessionConfig config{
        .bot_id = bot_id_,
        .app_secret = "secret",
        .backoff = {std::chrono::milliseconds(50)},
        .token_store = client_->token_store(),
        .url_fetcher = [url = gateway.url()]() -> std::expected<std::string, std::string> {
          return url;
        },
        .intents = 1u << 30,
    };
    gateway::SessionContext ctx{
        std::move(config), std::move(status_tx), std::move(tx), &blocking_, {}, {}};
    session_ = boost::asio::co_spawn(boost::asio::make_strand(io_),
                                     gateway::run_gateway_session(std::move(ctx), shutdown_),
                                     boost::asio::use_future);
    loop_ = boost::asio::co_spawn(
        boost::asio::make_strand(io_),
        pipeline::run_pipeline_loop(pipeline_, std::move(rx), shutdown_, blocking_),
        boost::asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // Ends the session and the loop and waits for them (bounded), then for the side tasks.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    shutdown_.cancel();
    constexpr auto kLimit = std::chrono::seconds(20);
    if (session_.valid()) session_.wait_for(kLimit);
    if (loop_.valid()) loop_.wait_for(kLimit);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    pipeline_->wait_for_side_tasks();
  }

 private:
  std::string bot_id_;
  std::shared_ptr<qqapi::OpenApiClient> client_;
  std::shared_ptr<pipeline::ReplyCredentialTable> credentials_ =
      std::make_shared<pipeline::ReplyCredentialTable>();
  core::Broadcast<app::v2::AppEvent> events_{pipeline::kAppEventCapacity};
  std::shared_ptr<pipeline::Pipeline> pipeline_;
  core::CancellationToken shutdown_;
  core::BlockingPool blocking_{2};
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::optional<core::WatchObserver<gateway::SessionStatus>> status_;
  std::future<gateway::SessionStatus> session_;
  std::future<void> loop_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace velkor::test
