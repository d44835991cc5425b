// The app management routes over a real store in a temporary folder, real test app libraries,
// signed packages made by the suite, and the host's own dispatch thread.
#include "admin/app_routes.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "admin/app_bindings.h"
#include "core/async/blocking_channel.h"
#include "core/async/cancellation.h"
#include "host/app_entry.h"
#include "host/app_host_internal.h"
#include "host/dispatch.h"
#include "host/loader.h"
#include "install/app_sources.h"
#include "install/install.h"
#include "store/settings.h"
#include "testing/admin_test_support.h"
#include "testing/contender.h"
#include "testing/eventually.h"
#include "testing/host_test_support.h"
#include "testing/scoped.h"
#include "testing/store_test_support.h"
#include "testing/threads_test_support.h"
#include "vkp/pack.h"

namespace velkor::admin {
namespace {

namespace fs = std::filesystem;
using host::AppStatus;
using nlohmann::json;
using test::AppControls;
using test::eventually;
using test::library_mapped;
using test::test_app_library;
using test::write_file;

constexpr std::string_view kEchoManifest =
    R"({"name": "demo", "version": "1.0.0", "entry": "demo.so",)"
    R"( "subscribe": ["GROUP_AT_MESSAGE_CREATE"]})";

// The threads of the app's event queue that are alive ("velkor-app-ev-<name>", cut to 15 bytes).
int event_threads_of(std::string_view app) {
  // Linux keeps a thread name of at most 15 bytes, so the searched name is cut the same way:
  // "velkor-app-ev-" is 14 bytes, so for "demo" the search is for "velkor-app-ev-d", which any app
  // whose name starts with d would also match.
  return velkor::test::threads_named(("velkor-app-ev-" + std::string(app)).substr(0, 15));
}

// A framework's app side: the admin fixture's store, audit ring and bots b1 and b2, with a host
// over its folders in or out of developer mode.
class AppWorld {
 public:
  // The five folders exist before make_host, whose options point at all of them, and the bots are
  // added first so that both bots are configured before any app is loaded.
  explicit AppWorld(bool dev_mode = false) {
    for (const char* sub : {"apps", "dev", "data", "trust", "src"}) {
      fs::create_directories(f.dir.path() / sub);
    }
    f.bots->edit([](std::vector<BotConfig>& bots) {
      bots.push_back({"b1", "s1", {}, false});
      bots.push_back({"b2", "s2", {}, false});
    });
    f.host = make_host(dev_mode);
  }
  // Runs before the members are destroyed, so every app of every host made here is unloaded
  // (failures ignored) while the fixture's temporary folder still exists.
  ~AppWorld() {
    for (const auto& host : hosts_) {
      for (const auto& entry : host->list_apps()) (void)host::unload_app(*host, entry->name());
    }
  }
  // Not copyable: a copy would share hosts_ and unload the same apps a second time.
  AppWorld(const AppWorld&) = delete;
  AppWorld& operator=(const AppWorld&) = delete;

  // A host over the same folders, store, audit ring and bots: what the next start would build.
  std::shared_ptr<host::AppHost> make_host(bool dev_mode) {
    host::AppHostOptions options;
    options.data_dir = root() / "data";
    options.apps_dir = apps();
    options.dev_dir = root() / "dev";
    options.trust_dir = root() / "trust";
    options.dev_mode = dev_mode;
    // The lambda holds its own copy of f.bots and asks for the ids at each call, so the host sees
    // the bot list as it is when it asks, not as it was here.
    options.bot_ids = [bots = f.bots] { return bots->ids(); };
    options.store = f.store;
    options.log_hub = f.log_hub;
    options.audit = f.audit;
    // The binding table is read from the store when the host is built, so a host made after
    // app.bind.* settings are written starts with those bindings, as a restart would.
    options.bindings = load_app_bindings(*f.store);
    auto host = host::AppHost::create(std::move(options));
    // Every host is kept so that the destructor also unloads the apps of a host built for "the
    // next start".
    hosts_.push_back(host);
    return host;
  }

  const fs::path& root() const { return f.dir.path(); }
  fs::path apps() const { return root() / "apps"; }
  // Packages unpack into apps/.vkp-cache/<package file name without .vkp>: demo-1.0.0.vkp gives
  // cache("demo-1.0.0") and demo.vkp gives cache("demo").
  fs::path cache(std::string_view stem) const { return apps() / ".vkp-cache" / std::string(stem); }

  // <parent>/<name> holding the test app `variant` as <name>.so and a manifest naming it.
  fs::path make_folder(const fs::path& parent, std::string_view name,
                       std::string_view variant = "echo", std::string_view version = "1.0.0") {
    const fs::path folder = parent / std::string(name);
    fs::create_directories(folder);
    // The library is copied under the app's own name, and overwrite_existing lets a later call
    // replace it with another variant.
    fs::copy_file(test_app_library(variant), folder / (std::string(name) + ".so"),
                  fs::copy_options::overwrite_existing);
    write_file(folder / "manifest.json", json{{"name", name},
                                              {"version", version},
                                              {"entry", std::string(name) + ".so"},
                                              {"subscribe", {"GROUP_AT_MESSAGE_CREATE"}}}
                                             .dump());
    return folder;
  }

  // apps/<name>-<version>.vkp, signed with the developer key that the trust store holds.
  fs::path make_package(std::string_view name, std::string_view version,
                        std::string_view variant = "echo") {
    // Each version gets its own source folder under src/<version>, so packing two versions of one
    // app never mixes their files.
    const fs::path src = make_folder(root() / "src" / std::string(version), name, variant, version);
    auto packed = vkp::pack_app_package(src, apps(), root() / "trust");
    // A packing failure is recorded, and the empty path returned lets the case go on to fail on
    // its own checks.
    EXPECT_TRUE(packed) << packed.error();
    return packed ? packed->vkp_path : fs::path();
  }

  ApiReply control(std::string app, std::string action) {
    // Calls control_app directly on the calling thread, without the router or the pool; the tests
    // read the reply's JSON through value().
    return control_app(f.context(), AppBody{std::move(app), std::move(action)});
  }

  // A POST through the router; the reply text.
  std::string post(std::string path, std::string body) {
    // Goes through the router, as the console would; a failed request is recorded and yields "",
    // which no expected reply equals.
    auto answer = f.request("POST", std::move(path), std::move(body));
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or("");
  }

  std::optional<std::string> setting(const std::string& key) {
    return store::get_setting(*f.store, key);
  }

  // The console's audit entries as "action|target|detail".
  std::vector<std::string> console_audit() const {
    std::vector<std::string> out;
    for (const auto& e : f.audit->snapshot()) {
      // Only the console's entries are kept, so entries written by other actors never change the
      // expectations.
      if (e.actor == "console") out.push_back(e.action + "|" + e.target + "|" + e.detail);
    }
    return out;
  }

  // The state word of the registered app; "" when none is registered.
  std::string state(std::string_view app) const {
    auto entry = f.host->find_app(app);
    return entry ? std::string(entry->status().word()) : "";
  }

  // Makes every write of `key` (insert, update, delete) fail inside the database.
  void refuse_writes_of(const std::string& key) {
    // Three triggers cover insert, update and delete, so both writing a key and removing it fail;
    // the routes then report the store's text, "存储错误: disk full" in the expectations.
    test::raw_exec(
        root() / "velkor.db",
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON framework_config WHEN NEW.key = '" + key +
            "' BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
            "CREATE TRIGGER refuse_update BEFORE UPDATE ON framework_config WHEN NEW.key = '" +
            key +
            "' BEGIN SELECT RAISE(ABORT, 'disk full'); END;"
            "CREATE TRIGGER refuse_delete BEFORE DELETE ON framework_config WHEN OLD.key = '" +
            key + "' BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  }

  // Registers an app without loading it (only its name, folder and developer flag matter).
  void register_entry(std::string name, bool developer) {
    manifest::ManifestFile manifest;
    manifest.name = name;
    // Whether the entry counts as developer-loaded follows from its folder: dev/<name> for a
    // developer app, the package cache otherwise; set_app_meta refuses the packaged one.
    auto folder = (developer ? root() / "dev" : cache(name)) / name;
    // Inserted straight into the registry with status running and no library, so the meta, binding
    // and serve routes can be checked without loading code.
    host::AppHostInternals::registry(*f.host).insert(
        name, std::make_shared<host::AppEntry>(manifest, developer, folder, AppStatus::running()));
  }

  test::AdminFixture f;

 private:
  std::vector<std::shared_ptr<host::AppHost>> hosts_;
};

// The refusal for enable or restart when no verified package exists and developer mode is off.
const std::string kUnsignedRefusal =
    "加载失败: 应用 demo 没有已验签的分发包（未签名的应用目录仅在开发者模式下加载）";
// The name refusal's fixed beginning; the refused name follows it in each reply.
const std::string kBadName = "应用名非法（不得含路径分隔符、冒号、控制字符或仅由点组成）: ";

struct ControlCase {
  std::string label;
  bool dev_mode = false;
  // Runs on the fresh world before the action; an empty function means no setup.
  std::function<void(AppWorld&)> setup = {};
  std::string app = "demo";
  std::string action;
  bool ok = true;
  std::string detail;  // exact; with `detail_prefix`, the beginning
  bool detail_prefix = false;
  std::vector<std::string> audit = {};   // the console's entries, "action|target|detail"
  std::string state = {};                // the app's state word afterwards; "" for none
  // std::nullopt means the setting is absent afterwards.
  std::optional<std::string> mark = {};  // app.disabled.<app> afterwards
  std::function<void(AppWorld&)> check = {};
};

// Packs and signs demo 1.0.0 and enables it, which unpacks it into cache("demo-1.0.0") and loads
// it, audited as app.enable.
void enable_package(AppWorld& w) {
  w.make_package("demo", "1.0.0");
  // ASSERT_TRUE in a helper returns only from the helper, so a failed enable shows here and the
  // case then fails on its own checks.
  ASSERT_TRUE(w.control("demo", "enable").value()["ok"].get<bool>());
}

TEST(ControlApp, EveryReplyAndRefusal) {
  const std::string enabled = "app.enable|demo|清除停用标记并加载";
  const std::string disabled = "app.disable|demo|卸载并持久化停用标记";
  const std::string restarted = "app.restart|demo|重启完成";
  // Leaves the app registered as disabled with the mark "1" set, after the audits app.enable and
  // app.disable.
  const auto disable_after_enable = [](AppWorld& w) {
    enable_package(w);
    ASSERT_TRUE(w.control("demo", "disable").value()["ok"].get<bool>());
  };
  const std::vector<ControlCase> cases = {
      {.label = "action words are exact",
       .setup = enable_package,
       .action = "Stop",
       .ok = false,
       .detail = "未知动作: Stop（enable/disable/restart/stop）",
       .audit = {enabled},
       .state = "running"},
      {.label = "an action of blanks",
       .action = "  ",
       .ok = false,
       .detail = "未知动作:   （enable/disable/restart/stop）"},
      {.label = "an empty action",
       .action = "",
       .ok = false,
       .detail = "未知动作: （enable/disable/restart/stop）"},
      {.label = "stop of an unknown app",
       .app = "ghost",
       .action = "stop",
       .ok = false,
       .detail = "应用 ghost 不存在"},
      {.label = "stop",
       .setup = enable_package,
       .action = "stop",
       .detail = "已停止",
       .audit = {enabled, "app.stop|demo|手动停止"},
       .state = "stopped"},
      {.label = "disable of an app that is not loaded",
       .action = "disable",
       .detail = "已停用（重启后仍停用）",
       .audit = {disabled},
       .mark = "1"},
      {.label = "disable",
       .setup = enable_package,
       .action = "disable",
       .detail = "已停用（重启后仍停用）",
       .audit = {enabled, disabled},
       .state = "disabled",
       .mark = "1",
       .check =
           [](AppWorld& w) {
             // The library is unmapped once disable has unloaded it; the event thread ends by
             // itself, so its count is polled until it reaches zero.
             EXPECT_FALSE(library_mapped(w.cache("demo-1.0.0") / "demo.so"));
             EXPECT_TRUE(eventually([] { return event_threads_of("demo") == 0; }));
           }},
      {.label = "enable after a disable loads from the recorded folder, the package being gone",
       .setup =
           [&](AppWorld& w) {
             // With the package removed, a successful enable can only have loaded from the folder
             // recorded at the earlier install, cache("demo-1.0.0").
             disable_after_enable(w);
             fs::remove(w.apps() / "demo-1.0.0.vkp");
           },
       .action = "enable",
       .detail = "已启用并加载",
       .audit = {enabled, disabled, enabled},
       .state = "running",
       .check =
           [](AppWorld& w) {
             EXPECT_EQ(w.f.host->find_app("demo")->source(), w.cache("demo-1.0.0"));
           }},
      {.label = "enable installs the package named after the app and a version",
       .setup =
           [](AppWorld& w) {
             // The package exists but was never loaded, and the mark is set directly: enable must
             // clear the mark, install the package and load it.
             w.make_package("demo", "1.0.0");
             ASSERT_TRUE(store::set_setting(*w.f.store, "app.disabled.demo", "1"));
           },
       .action = "enable",
       .detail = "已启用并加载",
       .audit = {enabled},
       .state = "running",
       .check =
           [](AppWorld& w) {
             EXPECT_EQ(w.f.host->find_app("demo")->source(), w.cache("demo-1.0.0"));
           }},
      {.label = "of two packages the greater name wins (demo.vkp after demo-3.0.0.vkp)",
       .setup =
           [](AppWorld& w) {
             // Renamed to demo.vkp, version 2.0.0 competes with demo-3.0.0.vkp; at the fifth
             // character '.' (0x2E) is greater than '-' (0x2D), so demo.vkp wins and 2.0.0 loads
             // from cache("demo").
             const fs::path two = w.make_package("demo", "2.0.0");
             fs::rename(two, w.apps() / "demo.vkp");
             w.make_package("demo", "3.0.0");
           },
       .action = "enable",
       .detail = "已启用并加载",
       .audit = {enabled},
       .state = "running",
       .check =
           [](AppWorld& w) {
             auto entry = w.f.host->find_app("demo");
             EXPECT_EQ(entry->source(), w.cache("demo"));
             EXPECT_EQ(entry->manifest().version, "2.0.0");
           }},
      {.label = "enable with neither a record nor a package, outside developer mode",
       .setup =
           [](AppWorld& w) {
             // No package and no recorded folder: the refusal also keeps the mark, since the mark
             // is only removed when a load can follow.
             ASSERT_TRUE(store::set_setting(*w.f.store, "app.disabled.demo", "1"));
           },
       .action = "enable",
       .ok = false,
       .detail = kUnsignedRefusal,
       .mark = "1"},
      {.label = "enable with neither, in developer mode: the folder named after the app",
       .dev_mode = true,
       .action = "enable",
       .ok = false,
       .detail = "加载失败: 清单读取失败: ",
       .detail_prefix = true},
      {.label = "enable of an unsigned folder in developer mode",
       .dev_mode = true,
       .setup = [](AppWorld& w) { w.make_folder(w.apps(), "demo"); },
       .action = "enable",
       .detail = "已启用并加载",
       .audit = {enabled},
       .state = "running"},
      {.label = "restart",
       .setup = enable_package,
       .action = "restart",
       .detail = "已重启",
       .audit = {enabled, restarted},
       .state = "running"},
      {.label = "restart of a disabled app registers it disabled again",
       .setup = disable_after_enable,
       .action = "restart",
       .detail = "已重启",
       .audit = {enabled, disabled, restarted},
       .state = "disabled",
       .mark = "1",
       .check =
           [](AppWorld& w) { EXPECT_FALSE(library_mapped(w.cache("demo-1.0.0") / "demo.so")); }},
      {.label = "restart does not look for a package",
       .setup = [](AppWorld& w) { w.make_package("demo", "1.0.0"); },
       .action = "restart",
       .ok = false,
       .detail = kUnsignedRefusal},
      {.label = "restart of a developer app in developer mode",
       .dev_mode = true,
       .setup =
           [](AppWorld& w) {
             w.make_folder(w.root() / "dev", "demo");
             // Loaded directly, not through control_app, so no audit entry comes before the
             // restart.
             ASSERT_TRUE(host::load_app(*w.f.host, w.root() / "dev" / "demo"));
           },
       .action = "restart",
       .detail = "已重启",
       .audit = {restarted},
       .state = "running"},
      {.label = "restart whose load fails",
       .dev_mode = true,
       .setup = [](AppWorld& w) { w.make_folder(w.apps(), "demo", "init_fail"); },
       .action = "restart",
       .ok = false,
       .detail = "加载失败: 应用初始化失败 rc=5",
       .state = "failed"},
  };
  // Each case gets its own world, so no store, folder or loaded library carries over from one case
  // to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AppWorld w(c.dev_mode);
    if (c.setup) c.setup(w);
    const json reply = w.control(c.app, c.action).value();
    EXPECT_EQ(reply["ok"], c.ok);
    const std::string detail = reply["detail"];
    if (c.detail_prefix) {
      EXPECT_TRUE(detail.starts_with(c.detail)) << detail;
    } else {
      EXPECT_EQ(detail, c.detail);
    }
    // The whole list is compared, so an extra audit entry (for instance on a refusal) fails the
    // case.
    EXPECT_EQ(w.console_audit(), c.audit);
    EXPECT_EQ(w.state(c.app), c.state);
    // Compared as an optional: a case without a mark expects the setting to be missing, not empty.
    EXPECT_EQ(w.setting("app.disabled." + c.app), c.mark);
    if (c.check) c.check(w);
  }
}

TEST(ControlApp, TheRouteAnswersWithTheReply) {
  AppWorld w;
  w.make_package("demo", "1.0.0");
  // nlohmann::json orders object keys, so "detail" comes before "ok" in every reply text.
  EXPECT_EQ(w.post("/api/apps/control", R"({"app":"demo","action":"enable"})"),
            R"({"detail":"已启用并加载","ok":true})");
  // The body may also be an array, read as [app, action] in order.
  EXPECT_EQ(w.post("/api/apps/control", R"(["demo","restart"])"),
            R"({"detail":"已重启","ok":true})");
  EXPECT_EQ(w.state("demo"), "running");
}

// Enable and restart take an app only from where start-up would: the name must be an app name,
// and an unsigned folder loads only in developer mode.
TEST(ControlApp, EnableAndRestartLoadNothingStartUpWouldNot) {
  {
    AppWorld w(/*dev_mode=*/true);
    const fs::path outside = w.make_folder(w.root() / "elsewhere", "x");
    // A relative path leading out of the apps folder, an absolute path, ".." and a colon are each
    // refused by name before any lookup, for both enable and restart.
    const std::vector<std::string> names = {"../elsewhere/x", outside.string(), "..", "a:b"};
    for (const auto& name : names) {
      for (const char* action : {"enable", "restart"}) {
        SCOPED_TRACE(name + " " + action);
        const json reply = w.control(name, action).value();
        EXPECT_EQ(reply, (json{{"ok", false}, {"detail", kBadName + name}}));
      }
    }
    // An empty name has its own refusal rather than the name-rule text.
    EXPECT_EQ(w.control("", "enable").value(), (json{{"ok", false}, {"detail", "应用名为空"}}));
    EXPECT_EQ(w.f.host->find_app("x"), nullptr);
    // The folder outside was never loaded, and nothing was audited, since refusals write no audit
    // entry.
    EXPECT_FALSE(library_mapped(outside / "x.so"));
    EXPECT_EQ(w.console_audit(), std::vector<std::string>{});
  }
  {
    // Outside developer mode an unsigned folder in the apps folder is not loaded, and the
    // disabled mark stays.
    AppWorld w;
    const fs::path folder = w.make_folder(w.apps(), "demo");
    ASSERT_TRUE(store::set_setting(*w.f.store, "app.disabled.demo", "1"));
    // The unsigned folder in the apps folder is ignored outside developer mode; the refusal names
    // the missing verified package.
    EXPECT_EQ(w.control("demo", "enable").value()["detail"], kUnsignedRefusal);
    EXPECT_EQ(w.state("demo"), "");
    EXPECT_FALSE(library_mapped(folder / "demo.so"));
    EXPECT_EQ(w.setting("app.disabled.demo"), "1");
  }
  {
    // A copy registered from an unsigned folder while developer mode is off (which no action
    // does any more) is not loaded again; it keeps running.
    AppWorld w;
    const fs::path folder = w.make_folder(w.apps(), "demo");
    // load_app bypasses the developer-mode rule, giving a running copy from an unsigned folder
    // that control_app itself would never create.
    ASSERT_TRUE(host::load_app(*w.f.host, folder));
    // The refusal comes before the unload, so the copy stays registered and running.
    EXPECT_EQ(w.control("demo", "restart").value()["detail"],
              "加载失败: 应用 demo 来自未签名目录 " + folder.string() + "，仅在开发者模式下加载");
    EXPECT_EQ(w.state("demo"), "running");
  }
}

TEST(ControlApp, EnableOfALoadedAppLeavesOneCopy) {
  AppWorld w;
  enable_package(w);
  auto first = w.f.host->find_app("demo");
  ASSERT_TRUE(eventually([] { return event_threads_of("demo") == 1; }));

  // Enabling an app that is already running replaces it: the first entry is stopped and releases
  // its library before the second is registered running.
  EXPECT_EQ(w.control("demo", "enable").value()["ok"], true);
  auto second = w.f.host->find_app("demo");
  EXPECT_NE(second, first);
  EXPECT_EQ(first->status(), AppStatus::stopped());
  EXPECT_EQ(first->library_ref(), nullptr);
  EXPECT_EQ(second->status(), AppStatus::running());
  // Still one event thread afterwards: the old copy's thread has ended and the new copy's has
  // started.
  EXPECT_TRUE(eventually([] { return event_threads_of("demo") == 1; }));
}

// An action that arrives while a load of the same app is still in the app's init waits for it,
// then stops the copy that load started: no copy runs on without a registry entry (restart) or
// against the disabled mark (disable).
TEST(ControlApp, AnActionDuringALoadWaitsAndStopsThatCopy) {
  // The same race is run for both actions, each in a fresh world.
  for (const std::string action : {"restart", "disable"}) {
    SCOPED_TRACE(action);
    AppWorld w(/*dev_mode=*/true);
    w.make_folder(w.apps(), "demo", "init_gate");
    const fs::path gate = w.root() / "gate";
    // The test waits for <gate>.entered before racing, then writes <gate> so that the blocked load
    // can finish.
    test::ScopedEnv gate_env("VELKOR_TEST_INIT_GATE", gate.string());

    json first_reply;
    json second_reply;
    std::atomic<pid_t> first_tid{0};
    std::thread first([&] {
      // The first thread's id is recorded so the second can be seen waiting on a lock that this
      // thread holds.
      first_tid = test::this_thread_tid();
      first_reply = w.control("demo", "enable").value();
    });
    const bool entered = eventually([&] { return fs::exists(gate.string() + ".entered"); });
    auto loading = w.f.host->find_app("demo");  // registered before its init runs

    std::atomic<pid_t> second_tid{0};
    std::atomic<bool> second_done{false};
    std::thread second([&] {
      second_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      second_reply = w.control("demo", action).value();
      second_done = true;
    });
    // Until the second action waits for the load (or, were nothing to make it wait, has ended).
    EXPECT_TRUE(eventually([&] {
      return second_done ||
             (second_tid != 0 && test::owner_of_awaited_mutex(second_tid) == first_tid.load());
    })) << "the action neither ended nor waited for the load";
    // Opening the gate lets the first load leave init, and with it the lock that the second action
    // waits for.
    write_file(gate, "");
    first.join();
    second.join();

    // Checked only after both joins: an ASSERT returning earlier would destroy joinable threads,
    // which ends the process.
    ASSERT_TRUE(entered);
    ASSERT_NE(loading, nullptr);
    EXPECT_EQ(first_reply["detail"], "已启用并加载");
    EXPECT_EQ(second_reply["ok"], true) << second_reply.dump();
    EXPECT_EQ(loading->library_ref(), nullptr);
    // A restart replaces the loading copy with a new entry; a disable keeps the same entry, marked
    // disabled and without a library.
    if (action == "restart") {
      EXPECT_EQ(loading->status(), AppStatus::stopped());
      EXPECT_NE(w.f.host->find_app("demo"), loading);
      EXPECT_EQ(w.state("demo"), "running");
      EXPECT_TRUE(eventually([] { return event_threads_of("demo") == 1; }));
    } else {
      EXPECT_EQ(w.f.host->find_app("demo"), loading);
      EXPECT_EQ(loading->status(), AppStatus::disabled());
      EXPECT_TRUE(eventually([] { return event_threads_of("demo") == 0; }));
    }
  }
}

// A settings write that fails changes nothing and says so.
TEST(ControlApp, AFailedSettingsWriteLeavesTheRunningStateAsItWas) {
  {
    AppWorld w;
    enable_package(w);
    // The mark cannot be written, so disable must fail before unloading: the app keeps running and
    // only the earlier enable is audited.
    w.refuse_writes_of("app.disabled.demo");
    EXPECT_EQ(w.control("demo", "disable").value(),
              (json{{"ok", false}, {"detail", "保存失败: 存储错误: disk full"}}));
    EXPECT_EQ(w.state("demo"), "running");
    EXPECT_EQ(w.setting("app.disabled.demo"), std::nullopt);
    EXPECT_EQ(w.console_audit(), std::vector<std::string>{"app.enable|demo|清除停用标记并加载"});
  }
  {
    AppWorld w;
    enable_package(w);
    ASSERT_TRUE(w.control("demo", "disable").value()["ok"].get<bool>());
    // Now the mark cannot be deleted, so enable fails before loading: the app stays disabled and
    // unmapped, and the mark stays "1".
    w.refuse_writes_of("app.disabled.demo");
    EXPECT_EQ(w.control("demo", "enable").value(),
              (json{{"ok", false}, {"detail", "保存失败: 存储错误: disk full"}}));
    EXPECT_EQ(w.state("demo"), "disabled");
    EXPECT_FALSE(library_mapped(w.cache("demo-1.0.0") / "demo.so"));
    EXPECT_EQ(w.setting("app.disabled.demo"), "1");
  }
}

TEST(ControlApp, ADisabledAppStaysDisabledAtTheNextStart) {
  AppWorld w;
  enable_package(w);
  ASSERT_EQ(w.post("/api/apps/control", R"({"app":"demo","action":"disable"})"),
            R"({"detail":"已停用（重启后仍停用）","ok":true})");

  // The next start: a fresh host over the same folders and store loads what start-up loads.
  auto next = w.make_host(false);
  for (const auto& package : install::list_startup_sources(*next).packages) {
    // The package is installed and loaded as start-up does; with the mark set, the entry is
    // registered disabled and no library is mapped.
    ASSERT_TRUE(install::install_and_load_package(*next, package));
  }
  auto entry = next->find_app("demo");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->status(), AppStatus::disabled());
  EXPECT_EQ(entry->library_ref(), nullptr);

  // Routes use the context's host, so control_app now acts on the new host.
  w.f.host = next;
  EXPECT_EQ(w.control("demo", "enable").value()["detail"], "已启用并加载");
  EXPECT_EQ(w.state("demo"), "running");
}

// The scripted app's answer is steered by the data text, as the cases show: JSON text is returned
// as it is, "rc:N" makes the export fail with N, and "size:N" gives an answer of N bytes.
TEST(CallAppUi, EveryReplyAndRefusal) {
  struct Case {
    std::string label;
    std::string variant;  // "" for no app
    std::string body;
    std::string reply;
    std::string audit;  // "" for none
  };
  const std::vector<Case> cases = {
      {"an app that is not registered", "", R"({"app":"demo","action":"save"})",
       R"({"detail":"应用 demo 不存在","ok":false})", ""},
      {"the app's answer, keys in ascending order", "echo",
       R"({"app":"demo","action":"save","data":{"b":1,"a":["中"]}})",
       R"({"data":{"action":"save","data":{"a":["中"],"b":1}},"ok":true})",
       "app.ui_call|demo|action=save result=ok"},
      {"no data reaches the app as null", "echo", R"({"app":"demo","action":"ping"})",
       R"({"data":{"action":"ping","data":null},"ok":true})",
       "app.ui_call|demo|action=ping result=ok"},
      {"an object with ok true and more", "scripted",
       R"({"app":"demo","action":"a","data":"{\"z\":1,\"ok\":true}"})", R"({"ok":true,"z":1})",
       "app.ui_call|demo|action=a result=ok"},
      {"an array", "scripted", R"({"app":"demo","action":"a","data":"[1,2]"})", "[1,2]",
       "app.ui_call|demo|action=a result=fail"},
      {"ok given as a text is not ok", "scripted",
       R"({"app":"demo","action":"a","data":"{\"ok\":\"true\"}"})", R"({"ok":"true"})",
       "app.ui_call|demo|action=a result=fail"},
      {"an answer that is not JSON", "scripted", R"({"app":"demo","action":"a","data":"not json"})",
       R"({"detail":"应用返回了非法 JSON 响应","ok":false})",
       "app.ui_call|demo|action=a result=fail"},
      {"the app fails in the export", "scripted", R"({"app":"demo","action":"a","data":"rc:5"})",
       R"({"detail":"应用 demo 面板动作处理崩溃 code=0x5","ok":false})",
       "app.ui_call|demo|action=a result=fail"},
      {"an answer over 1 MiB", "scripted", R"({"app":"demo","action":"a","data":"size:1048577"})",
       R"({"detail":"应用 demo 面板响应过大（1048577 字节 > 1MB 上限）","ok":false})",
       "app.ui_call|demo|action=a result=fail"},
      {"no UI-action export", "no_ui", R"({"app":"demo","action":"a"})",
       R"({"detail":"应用 demo 未处理设置面板动作（缺少 velkor_app_on_ui_action 导出）","ok":false})",
       "app.ui_call|demo|action=a result=fail"},
      {"a disabled app", "disabled", R"({"app":"demo","action":"a"})",
       R"({"detail":"应用 demo 未加载","ok":false})", "app.ui_call|demo|action=a result=fail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Developer mode lets the unsigned test folders load.
    AppWorld w(/*dev_mode=*/true);
    if (!c.variant.empty()) {
      const bool disabled = c.variant == "disabled";
      // The "disabled" case loads the echo app with the mark set first, so it is registered but
      // not loaded.
      w.make_folder(w.apps(), "demo", disabled ? "echo" : c.variant);
      if (disabled) {
        ASSERT_TRUE(store::set_setting(*w.f.store, "app.disabled.demo", "1"));
      }
      ASSERT_TRUE(host::load_app(*w.f.host, w.apps() / "demo"));
    }
    // Replies are compared as text: 1048577 is one byte over 1 MiB (1048576), the smallest answer
    // that is refused.
    EXPECT_EQ(w.post("/api/apps/ui-call", c.body), c.reply);
    // An unregistered app is the only case without an audit entry; all the other cases, failures
    // included, write app.ui_call.
    EXPECT_EQ(w.console_audit(),
              c.audit.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.audit});
  }
}

TEST(SetAppMeta, EveryReplyAndRefusal) {
  struct Case {
    std::string label;
    std::string body;
    std::string reply;
    std::string stored;  // app.meta.dev afterwards
    bool audited = false;
    bool refuse_writes = false;
  };
  const std::string earlier = R"({"description":"old","icon":"./i.png","nickname":"o"})";
  const std::vector<Case> cases = {
      {"an app that is not registered", R"({"app":"ghost","nickname":"N"})",
       R"({"detail":"应用 ghost 未注册","ok":false})", earlier},
      {"an app installed from a package", R"({"app":"packaged","nickname":"N"})",
       R"({"detail":"打包应用（VKP）不可编辑元数据；请修改后重新打包","ok":false})", earlier},
      {"only a nickname clears the other two", R"({"app":"dev","nickname":"昵称"})",
       R"({"detail":"已保存","ok":true})", R"({"description":"","icon":"","nickname":"昵称"})",
       true},
      {"all three", R"({"app":"dev","nickname":"N","description":"D","icon":"./a.png"})",
       R"({"detail":"已保存","ok":true})", R"({"description":"D","icon":"./a.png","nickname":"N"})",
       true},
      {"a write that fails", R"({"app":"dev","nickname":"N"})",
       R"({"detail":"保存失败: 存储错误: disk full","ok":false})", earlier, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AppWorld w;
    // Both are registered without loading; only "dev" sits in the developer folder, so only its
    // metadata may change.
    w.register_entry("dev", /*developer=*/true);
    w.register_entry("packaged", /*developer=*/false);
    // An earlier value is stored first, so each refusal is seen to leave it untouched and each
    // success to replace it.
    ASSERT_TRUE(store::set_setting(*w.f.store, "app.meta.dev", earlier));
    if (c.refuse_writes) w.refuse_writes_of("app.meta.dev");
    EXPECT_EQ(w.post("/api/apps/meta", c.body), c.reply);
    EXPECT_EQ(w.setting("app.meta.dev"), c.stored);
    // Neither refusal creates a setting for the app it refused.
    EXPECT_EQ(w.setting("app.meta.ghost"), std::nullopt);
    EXPECT_EQ(w.setting("app.meta.packaged"), std::nullopt);
    EXPECT_EQ(w.console_audit(), c.audited
                                     ? std::vector<std::string>{"app.meta|dev|展示元数据已更新"}
                                     : std::vector<std::string>{});
  }
}

TEST(SetAppBindings, EveryReplyAndRefusal) {
  struct Case {
    std::string label;
    std::string bots;  // the request's `bots` as JSON
    std::string reply_detail;
    bool ok = true;
    std::optional<std::string> stored;              // app.bind.demo afterwards
    std::optional<std::vector<std::string>> table;  // the binding table's entry afterwards
    std::string audit;                              // "" for none
    bool refuse_writes = false;
  };
  // Before each case the app is bound to b2, in the setting and in the table.
  const std::vector<Case> cases = {
      {"an unknown id between two equal ones", R"(["b1","x","b1"])",
       "已装配 1 个机器人；忽略未注册: x", true, R"(["b1"])", std::vector<std::string>{"b1"},
       "app.bind|demo|bots=[****]"},
      {"repeats further apart stay", R"(["b1","b2","b1"])", "已装配 3 个机器人", true,
       R"(["b1","b2","b1"])", std::vector<std::string>{"b1", "b2", "b1"},
       "app.bind|demo|bots=[****,****,****]"},
      {"adjacent repeats collapse", R"(["b2","b2","b1"])", "已装配 2 个机器人", true,
       R"(["b2","b1"])", std::vector<std::string>{"b2", "b1"}, "app.bind|demo|bots=[****,****]"},
      {"only unknown ids clear the binding", R"(["x","B1"])",
       "已清除绑定（作用于全部机器人）；忽略未注册: x, B1", true, std::nullopt, std::nullopt,
       "app.bind|demo|bots=[]"},
      {"an empty list clears it", "[]", "已清除绑定（作用于全部机器人）", true, std::nullopt,
       std::nullopt, "app.bind|demo|bots=[]"},
      {"a write that fails leaves the table", R"(["b1"])", "绑定保存失败: 存储错误: disk full",
       false, R"(["b2"])", std::vector<std::string>{"b2"}, "", true},
      {"a delete that fails leaves the table", "[]", "绑定保存失败: 存储错误: disk full", false,
       R"(["b2"])", std::vector<std::string>{"b2"}, "", true},
  };
  // Unknown ids are dropped before adjacent repeats collapse: ["b1","x","b1"] becomes ["b1","b1"]
  // and then ["b1"]; ids are compared exactly, so "B1" is unknown.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    AppWorld w;
    // A packaged entry is enough here: bindings are allowed for any registered app, unlike
    // metadata.
    w.register_entry("demo", /*developer=*/false);
    ASSERT_TRUE(store::set_setting(*w.f.store, "app.bind.demo", R"(["b2"])"));
    // The setting and the table both start at ["b2"], so a failed write is seen to leave both
    // unchanged.
    w.f.host->bindings().set("demo", {"b2"});
    if (c.refuse_writes) w.refuse_writes_of("app.bind.demo");
    const std::string reply =
        w.post("/api/apps/bindings", R"({"app":"demo","bots":)" + c.bots + "}");
    // The expected reply is rebuilt through nlohmann::json, so its key order matches the route's
    // text.
    EXPECT_EQ(reply, json({{"ok", c.ok}, {"detail", c.reply_detail}}).dump());
    EXPECT_EQ(w.setting("app.bind.demo"), c.stored);
    // get gives std::nullopt once the binding is cleared, meaning the app serves every bot.
    EXPECT_EQ(w.f.host->bindings().get("demo"), c.table);
    // Each kept id shows as **** in the audit detail, one per id, so only the count of ids can be
    // read from it.
    EXPECT_EQ(w.console_audit(),
              c.audit.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.audit});
  }
  AppWorld w;
  // An unknown app is refused before any id is checked.
  EXPECT_EQ(w.post("/api/apps/bindings", R"({"app":"ghost","bots":["b1"]})"),
            R"({"detail":"应用 ghost 不存在","ok":false})");
}

TEST(AppServesBot, NoEntryOrAnEmptyListServesEveryBot) {
  AppWorld w;
  // Both settings are written before the new host is built, whose table is then read from them.
  ASSERT_TRUE(store::set_setting(*w.f.store, "app.bind.empty", "[]"));
  ASSERT_TRUE(store::set_setting(*w.f.store, "app.bind.bound", R"(["b1"])"));
  w.f.host = w.make_host(false);  // its table is read from the settings, as at start-up
  // Registered on the new host, since register_entry uses f.host.
  for (const char* name : {"free", "empty", "bound"}) w.register_entry(name, false);
  const auto serves = [&](const char* app, const char* bot) {
    return app_serves_bot(w.f.context(), bot, *w.f.host->find_app(app));
  };
  // "free" has no entry and "empty" has an empty list: both serve every bot, even an id that no
  // bot has.
  for (const char* bot : {"b1", "b2", "unknown"}) {
    EXPECT_TRUE(serves("free", bot)) << bot;
    EXPECT_TRUE(serves("empty", bot)) << bot;
  }
  EXPECT_TRUE(serves("bound", "b1"));
  // A bound app serves only the listed ids.
  EXPECT_FALSE(serves("bound", "b2"));
}

// The overview marks a tool registered by the app that holds it in the host's tool registry,
// which keeps tool names without the white space around them.
TEST(AppOverview, ToolsAreRegisteredUnderTheirNamesWithoutSurroundingBlanks) {
  AppWorld w;
  const auto load = [&](std::string_view name, json tools) {
    // Each app loads from dev/<name>, with its manifest rewritten to declare the given tools.
    const fs::path folder = w.make_folder(w.root() / "dev", name);
    auto manifest = json::parse(test::read_file(folder / "manifest.json"));
    manifest["tools"] = std::move(tools);
    write_file(folder / "manifest.json", manifest.dump());
    auto loaded = host::load_app(*w.f.host, folder);
    ASSERT_TRUE(loaded) << loaded.error();
  };
  const auto tool = [](std::string name) {
    return json{{"name", std::move(name)}, {"description", "d"}};
  };
  // alpha declares " t1 ", held as "t1" in the registry, so beta's "t1", loaded later, finds the
  // name taken and shows as not registered.
  load("alpha", json::array({tool(" t1 "), tool("t2\t")}));
  load("beta", json::array({tool("t1"), tool("t3")}));

  const auto answer = w.f.request("GET", "/api/overview");
  ASSERT_TRUE(answer) << answer.error();
  const json overview = json::parse(*answer);
  // Keyed by the declared names as the overview gives them, untrimmed, such as "alpha/ t1 ".
  std::map<std::string, bool> registered;  // "<app>/<declared name>"
  for (const auto& app : overview["apps"]) {
    for (const auto& t : app["tools"]) {
      registered[app["name"].get<std::string>() + "/" + t["name"].get<std::string>()] =
          t["registered"].get<bool>();
    }
  }
  const std::map<std::string, bool> expected = {
      {"alpha/ t1 ", true}, {"alpha/t2\t", true}, {"beta/t1", false}, {"beta/t3", true}};
  EXPECT_EQ(registered, expected) << *answer;
}

// Bound to b1 of the bots b1 and b2, the app gets b1's events and never b2's, through the host's
// dispatch thread.
TEST(SetAppBindings, EventsOfAnotherBotDoNotReachTheApp) {
  AppWorld w;
  enable_package(w);
  // The route's reply names one bot, b1.
  ASSERT_EQ(w.post("/api/apps/bindings", R"({"app":"demo","bots":["b1"]})"),
            R"({"detail":"已装配 1 个机器人","ok":true})");

  // Reads the counters and texts that the loaded test library records for the events it receives.
  AppControls app(w.cache("demo-1.0.0") / "demo.so");
  ASSERT_TRUE(app.ok());
  core::CancellationToken shutdown;
  // A queue of 16 places; try_send fails rather than waits once it is full.
  auto [events, queue] = core::make_blocking_channel<host::AppEventMessage>(16);
  auto dispatch = host::start_dispatch_thread(std::move(queue), w.f.host, shutdown);
  ASSERT_TRUE(dispatch);
  // b2's event goes first: once b1's has been handled, b2's would have been too.
  using test::group_event;
  ASSERT_EQ(events.try_send(group_event(::velkor::app::v2::GROUP_AT_MESSAGE_CREATE, "b2", "e2")),
            core::SendResult::kSent);
  ASSERT_EQ(events.try_send(group_event(::velkor::app::v2::GROUP_AT_MESSAGE_CREATE, "b1", "e1")),
            core::SendResult::kSent);
  // EVENTS_DONE reaching 1 means that b1's event, sent second, has been handled.
  EXPECT_TRUE(eventually([&] { return app.count(TEST_APP_EVENTS_DONE) == 1; }));
  // Cancel first, then join: the dispatch thread stops only once the token is cancelled.
  shutdown.cancel();
  dispatch->join();
  // One event started, and its id and bot are e1 and b1: b2's event was dropped before it reached
  // the app.
  EXPECT_EQ(app.count(TEST_APP_EVENTS_STARTED), 1);
  EXPECT_EQ(app.text(TEST_APP_LAST_EVENT_ID), "e1");
  EXPECT_EQ(app.text(TEST_APP_LAST_EVENT_BOT), "b1");
}

}  // namespace
}  // namespace velkor::admin
