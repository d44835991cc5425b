// GET /api/overview through the admin router for a framework with 20 configured bots (each with
// a stored profile; no session running) and 50 apps: 10 loaded test apps and 40 registered
// disabled, each with a 4 KiB icon file, two declared tools and half of them with display
// metadata and a store source record. Every call reads the settings and the icon files again
// and samples the proc files, as the route does. Target: under 2 ms per call.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "admin/bot_config.h"
#include "admin/router.h"
#include "core/async/blocking_pool.h"
#include "core/async/channel.h"
#include "gateway/manager.h"
#include "host/app_host.h"
#include "host/apps.h"
#include "host/loader.h"
#include "host/logs.h"
#include "store/settings.h"
#include "store/store.h"

namespace velkor::admin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// BM_Overview checks that the first reply lists exactly kApps apps and kBots bots, so the route
// must report every app and bot the fixture creates.
constexpr int kBots = 20;
constexpr int kApps = 50;
// Apps with an index below this stay enabled. Every later one gets an app.disabled setting before
// it is loaded, which gives 10 enabled and 40 disabled out of 50.
constexpr int kLoadedApps = 10;

// Any setup failure ends the process with its reason on stderr. The function never returns, so
// callers need no fallback value.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::abort();
}

struct OverviewFixture {
  OverviewFixture() {
    // mkdtemp overwrites the trailing XXXXXX in place, so the pattern has to be a mutable string
    // and root is read from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "velkor-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
    root = pattern;
    auto opened = store::open_store(root / "velkor.db");
    if (!opened) die(opened.error().to_string());
    store = *opened;

    auto [tx, rx] = core::make_channel<gateway::GatewayEvent>(io.get_executor(),
                                                              gateway::kGatewayEventCapacity);
    events.emplace(std::move(rx));
    sessions = std::make_shared<gateway::SessionManager>(io.get_executor(), std::move(tx), blocking,
                                                         gateway::SessionManager::Options{});
    std::vector<BotConfig> configs;
    // Bot ids run from 100000000 to 100000019. Bots with an even index get true in their last
    // BotConfig field, and each bot gets a bot.profile setting holding a username and an avatar.
    for (int i = 0; i < kBots; ++i) {
      const std::string id = std::to_string(100000000 + i);
      configs.push_back({id, "secret", {"group_and_c2c", "interaction"}, i % 2 == 0});
      set("bot.profile." + id, json{{"username", "bot " + id}, {"avatar", "https://q/" + id}});
    }
    bots = std::make_shared<BotList>(std::move(configs));

    host::AppHostOptions options;
    options.data_dir = root / "data";
    options.apps_dir = root / "apps";
    options.dev_dir = root / "dev";
    options.trust_dir = root / "trust";
    // The lambda holds its own shared_ptr to the BotList and asks it for ids on every call, so the
    // host keeps the list alive.
    options.bot_ids = [bots = bots] { return bots->ids(); };
    options.store = store;
    options.log_hub = log_hub;
    options.audit = audit;
    host = host::AppHost::create(std::move(options));

    // Each icon is 4096 bytes of one repeated byte, written unchanged to every app folder.
    const std::string icon(4096, '\x42');
    for (int i = 0; i < kApps; ++i) {
      const std::string name = "app" + std::to_string(100 + i);
      const auto folder = root / "apps" / name;
      fs::create_directories(folder);
      // All apps load the same test library, renamed to <name>.so. copy_file with default options
      // fails when the target already exists, and the fresh mkdtemp folder rules that out.
      fs::copy_file(fs::path(VELKOR_TEST_APPS_DIR) / "libvelkor_test_echo.so",
                    folder / (name + ".so"));
      std::ofstream(folder / "icon.png", std::ios::binary) << icon;
      const json manifest = {
          {"name", name},
          {"version", "1.0." + std::to_string(i)},
          {"author", "bench"},
          {"description", "an app of the benchmark"},
          {"icon", "./icon.png"},
          {"tools",
           {{{"name", name + "_a"}, {"description", "a"}, {"parameters", {{"type", "object"}}}},
            {{"name", name + "_b"}, {"description", "b"}, {"parameters", {{"type", "object"}}}}}}};
      std::ofstream(folder / "manifest.json") << manifest.dump();
      // set stores a JSON string without its quotes, so this flag is saved as the text 1.
      if (i >= kLoadedApps) set("app.disabled." + name, json("1"));
      // Even indices get display metadata and a store source record, which is 25 of the 50 apps.
      if (i % 2 == 0) {
        set("app.meta." + name, json{{"nickname", "App " + name}, {"usage_md", "# usage"}});
        set("app.source." + name,
            json{{"origin", "store"}, {"app_key", "k" + name}, {"summary", "from the store"}});
      }
      // Every fifth app (indices 0, 5, ..., 45, so 10 apps) is bound to the first two bot ids.
      if (i % 5 == 0) host->bindings().set(name, {"100000000", "100000001"});
      // Its settings and bindings are written before load_app runs, so they are already in the
      // store when the app is loaded.
      if (auto loaded = host::load_app(*host, folder); !loaded) die(loaded.error());
    }
    context = AdminContext{.apps_dir = root / "apps",
                           .program_dir = root,
                           .started_at = std::chrono::steady_clock::now(),
                           .store = store,
                           .sessions = sessions,
                           .bots = bots,
                           .host = host,
                           .log_hub = log_hub,
                           .audit = audit,
                           .platform = nullptr,  // the overview makes no cloud call
                           .dev_mode = false,
                           .system_info = nullptr};
  }

  // Unloads every listed app before deleting the temporary tree. A failed removal is ignored
  // through the error_code.
  ~OverviewFixture() {
    for (const auto& entry : host->list_apps()) (void)host::unload_app(*host, entry->name());
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void set(const std::string& key, const json& value) {
    // A string is stored raw and any other JSON value as its dump, for example an object becomes
    // its compact text.
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    if (!store::set_setting(*store, key, text)) die("settings write failed");
  }

  // Runs one request to completion on the fixture's io_context. Each call hands the router a fresh
  // shared copy of the context, and the future yields the reply text or aborts on an error.
  std::string overview() {
    auto answer =
        boost::asio::co_spawn(io,
                              route_admin_request(std::make_shared<const AdminContext>(context),
                                                  "GET", "/api/overview", std::nullopt),
                              boost::asio::use_future);
    // The previous call's run() returned once the context ran out of work, which leaves it
    // stopped. Without restart() this run() would return at once and get() would never complete.
    io.restart();
    io.run();
    auto text = answer.get();
    if (!text) die(text.error());
    return std::move(*text);
  }

  fs::path root;
  std::shared_ptr<store::Store> store;
  // io is declared before blocking, sessions and host, so it is destroyed after them.
  boost::asio::io_context io;
  core::BlockingPool blocking{1};
  std::optional<core::Receiver<gateway::GatewayEvent>> events;
  std::shared_ptr<gateway::SessionManager> sessions;
  std::shared_ptr<BotList> bots;
  std::shared_ptr<host::LogHub> log_hub = std::make_shared<host::LogHub>();
  std::shared_ptr<host::AuditRing> audit = std::make_shared<host::AuditRing>();
  std::shared_ptr<host::AppHost> host;
  AdminContext context;
};

void BM_Overview(benchmark::State& state) {
  OverviewFixture fixture;
  // The first call runs outside the timed loop. It checks the reply's shape and also warms caches
  // before measurement.
  const auto first = json::parse(fixture.overview());
  if (first["apps"].size() != kApps || first["bots"].size() != kBots) die("unexpected overview");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = fixture.overview();
    // Only the size of the last reply is kept and reported as the reply_bytes counter.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
// Reports in microseconds and runs iterations for at least 2 seconds.
BENCHMARK(BM_Overview)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace velkor::admin

BENCHMARK_MAIN();
