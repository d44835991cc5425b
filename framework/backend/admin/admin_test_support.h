// A framework's admin side without a running framework, for the router's tests: a real store
// in a temporary folder on a hand-set clock, an app host, a bot list, a session manager whose
// gateway event channel the test holds, and the router run to its end on a private io_context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <string>

#include "admin/bot_config.h"
#include "admin/platform/client.h"
#include "admin/router.h"
#include "core/async/blocking_pool.h"
#include "core/async/channel.h"
#include "core/clock.h"
#include "gateway/manager.h"
#include "host/app_host.h"
#include "host/logs.h"
#include "store/store.h"
#include "testing/scoped.h"

namespace velkor::admin::testing {

class AdminFixture {
 public:
  explicit AdminFixture(std::size_t channel_capacity = gateway::kGatewayEventCapacity) {
    auto opened = store::open_store(dir.path() / "velkor.db", clock);
    if (!opened) {
      ADD_FAILURE() << opened.error().to_string();
      return;
    }
    store = *opened;
    auto [tx, rx] = core::make_channel<gateway::GatewayEvent>(io.get_executor(), channel_capacity);
    events.emplace(std::move(rx));
    sessions = std::make_shared<gateway::SessionManager>(io.get_executor(), std::move(tx), blocking,
                                                         gateway::SessionManager::Options{});
    host::AppHostOptions options;
    options.data_dir = dir.path() / "data";
    options.apps_dir = dir.path() / "apps";
    options.dev_dir = dir.path() / "dev";
    options.trust_dir = dir.path() / "trust";
    options.bot_ids = [bots = bots] { return bots->ids(); };
    options.store = store;
    options.log_hub = log_hub;
    options.audit = audit;
    host = host::AppHost::create(std::move(options));
    // The built-in endpoint lies under the reserved name .invalid: its calls fail at once,
    // without a name lookup.
    platform = platform::PlatformClient::create(store);
  }

  AdminContext context() const {
    return AdminContext{.apps_dir = dir.path() / "apps",
                        .started_at = std::chrono::steady_clock::now(),
                        .store = store,
                        .sessions = sessions,
                        .bots = bots,
                        .host = host,
                        .log_hub = log_hub,
                        .audit = audit,
                        .platform = platform,
                        .dev_mode = dev_mode,
                        .system_info = system_info};
  }

  AdminAnswer request(std::string method, std::string path,
                      std::optional<std::string> body = std::nullopt) {
    auto answer = boost::asio::co_spawn(
        io, route_admin_request(context(), std::move(method), std::move(path), std::move(body)),
        boost::asio::use_future);
    io.restart();
    io.run();
    return answer.get();
  }

  test::TempDir dir;
  core::ManualClock clock{1'700'000'000'000};
  std::shared_ptr<store::Store> store;
  boost::asio::io_context io;
  core::BlockingPool blocking{1};
  std::optional<core::Receiver<gateway::GatewayEvent>> events;
  std::shared_ptr<gateway::SessionManager> sessions;
  std::shared_ptr<BotList> bots = std::make_shared<BotList>();
  std::shared_ptr<host::LogHub> log_hub = std::make_shared<host::LogHub>();
  std::shared_ptr<host::AuditRing> audit = std::make_shared<host::AuditRing>(clock);
  std::shared_ptr<host::AppHost> host;
  std::shared_ptr<platform::PlatformClient> platform;
  os::SystemInfo* system_info = nullptr;  // null: the process-wide source
  bool dev_mode = false;                  // the mode the routes see as read at start-up
};

}  // namespace velkor::admin::testing
