// A framework's admin side without a running framework, for the router's tests: a real store
// in a temporary folder on a hand-set clock, an app host, a bot list, the QQ platform client
// (by default on a loopback port where nothing listens), a session manager whose gateway event
// channel the test holds, and the router run on a private io_context that a thread of the
// fixture runs (sessions go on there between requests).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "admin/bot_config.h"
#include "admin/router.h"
#include "cloud/client.h"
#include "core/async/blocking_pool.h"
#include "core/async/channel.h"
#include "core/clock.h"
#include "gateway/manager.h"
#include "host/app_host.h"
#include "host/logs.h"
#include "install/package_refusals.h"
#include "qqapi/client.h"
#include "qqapi/endpoints.h"
#include "store/store.h"
#include "testing/qqapi_test_support.h"
#include "testing/scoped.h"

namespace velkor::test {

// Makes every insert, update and delete of the setting `key` fail with the storage error
// "存储错误: refused <key>", as a full disk or a broken file would, until
// allow_setting_changes(store, key).
inline std::string refusal_trigger_sql(std::string_view key, bool create) {
  const std::string k(key);
  const std::string name = std::to_string(std::hash<std::string_view>{}(key));
  std::string sql;
  for (const auto& [event, row] :
       {std::pair{"INSERT", "NEW"}, std::pair{"UPDATE", "NEW"}, std::pair{"DELETE", "OLD"}}) {
    const std::string trigger = std::string("refuse_") + event + "_" + name;
    if (!create) {
      sql += "DROP TRIGGER IF EXISTS " + trigger + ";";
      continue;
    }
    sql += "CREATE TRIGGER " + trigger + " BEFORE " + event + " ON framework_config WHEN " + row +
           ".key='" + k + "' BEGIN SELECT RAISE(ABORT, 'refused " + k + "'); END;";
  }
  return sql;
}
inline void refuse_setting_changes(store::Store& store, std::string_view key) {
  auto made = store.with_connection(
      [&](store::Connection& db) { return db.exec(refusal_trigger_sql(key, true)); });
  ASSERT_TRUE(made) << made.error().to_string();
}
inline void allow_setting_changes(store::Store& store, std::string_view key) {
  auto dropped = store.with_connection(
      [&](store::Connection& db) { return db.exec(refusal_trigger_sql(key, false)); });
  ASSERT_TRUE(dropped) << dropped.error().to_string();
}

struct AdminFixtureOptions {
  std::size_t channel_capacity = gateway::kGatewayEventCapacity;
  qqapi::QqEndpoints endpoints = unreachable_endpoints();
  std::chrono::milliseconds stop_limit = gateway::SessionManager::Options{}.stop_limit;
};

class AdminFixture {
 public:
  explicit AdminFixture(AdminFixtureOptions options = {}) {
    auto opened = store::open_store(dir.path() / "velkor.db", clock);
    if (!opened) {
      ADD_FAILURE() << opened.error().to_string();
      return;
    }
    store = *opened;
    auto qq = qqapi::build_openapi_client(options.endpoints);
    qq_api = qq.client;
    token_store = qq.tokens;
    auto [tx, rx] =
        core::make_channel<gateway::GatewayEvent>(io.get_executor(), options.channel_capacity);
    events.emplace(std::move(rx));
    gateway::SessionManager::Options session_options;
    session_options.stop_limit = options.stop_limit;
    sessions = std::make_shared<gateway::SessionManager>(io.get_executor(), std::move(tx), blocking,
                                                         session_options);
    host::AppHostOptions host_options;
    host_options.data_dir = dir.path() / "data";
    host_options.apps_dir = dir.path() / "apps";
    host_options.dev_dir = dir.path() / "dev";
    host_options.trust_dir = dir.path() / "trust";
    host_options.bot_ids = [bots = bots] { return bots->ids(); };
    host_options.store = store;
    host_options.log_hub = log_hub;
    host_options.audit = audit;
    host = host::AppHost::create(std::move(host_options));
    runner_ = std::thread([this] { io.run(); });
    // The built-in endpoint lies under the reserved name .invalid: the client knows no platform
    // and its calls fail at once, unsent.
    platform = cloud::PlatformClient::create(store);
  }
  explicit AdminFixture(std::size_t channel_capacity)
      : AdminFixture(AdminFixtureOptions{.channel_capacity = channel_capacity}) {}
  ~AdminFixture() {
    if (sessions) {
      for (const auto& [bot_id, status] : sessions->list_sessions()) {
        boost::asio::co_spawn(io, sessions->stop_session(bot_id), boost::asio::use_future).wait();
      }
    }
    work_.reset();
    io.stop();
    if (runner_.joinable()) runner_.join();
  }
  AdminFixture(const AdminFixture&) = delete;
  AdminFixture& operator=(const AdminFixture&) = delete;

  admin::AdminContext context() const {
    return admin::AdminContext{.apps_dir = dir.path() / "apps",
                               .program_dir = dir.path(),
                               .started_at = std::chrono::steady_clock::now(),
                               .store = store,
                               .sessions = sessions,
                               .bots = bots,
                               .host = host,
                               .log_hub = log_hub,
                               .audit = audit,
                               .platform = platform,
                               .dev_mode = dev_mode,
                               .system_info = system_info,
                               .qq_api = qq_api,
                               .token_store = token_store,
                               .blocking = &blocking,
                               .app_runtime = nullptr,
                               .package_refusals = package_refusals};
  }

  // Runs the request on the fixture's io_context and waits for its answer.
  admin::AdminAnswer request(std::string method, std::string path,
                             std::optional<std::string> body = std::nullopt) {
    return boost::asio::co_spawn(
               io,
               admin::route_admin_request(std::make_shared<const admin::AdminContext>(context()),
                                          std::move(method), std::move(path), std::move(body)),
               boost::asio::use_future)
        .get();
  }

  test::TempDir dir;
  // Secrets are sealed under a key of the fixture's own, never the user's (and never one that
  // tests running beside it share).
  test::ScopedEnv xdg{"XDG_DATA_HOME", (dir.path() / "xdg").string()};
  core::ManualClock clock{1'700'000'000'000};
  std::shared_ptr<store::Store> store;
  boost::asio::io_context io;
  mutable core::BlockingPool blocking{1};  // mutable: context() hands it out
  std::shared_ptr<qqapi::OpenApiClient> qq_api;
  std::shared_ptr<qqapi::TokenStore> token_store;
  std::optional<core::Receiver<gateway::GatewayEvent>> events;
  std::shared_ptr<gateway::SessionManager> sessions;
  std::shared_ptr<admin::BotList> bots = std::make_shared<admin::BotList>();
  std::shared_ptr<host::LogHub> log_hub = std::make_shared<host::LogHub>();
  std::shared_ptr<host::AuditRing> audit = std::make_shared<host::AuditRing>(clock);
  std::shared_ptr<host::AppHost> host;
  std::shared_ptr<cloud::PlatformClient> platform;
  std::shared_ptr<install::PackageRefusals> package_refusals =
      std::make_shared<install::PackageRefusals>();
  os::SystemInfo* system_info = nullptr;  // null: the process-wide source
  bool dev_mode = false;                  // the mode the routes see as read at start-up

 private:
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io.get_executor()};
  std::thread runner_;
};

}  // namespace velkor::test
