// Framework start-up and the app loading task in a temporary folder, without any window.
#include "console/src/app/start_framework.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "admin/admin_context.h"
#include "admin/bot_config.h"
#include "admin/router.h"
#include "cloud/client.h"
#include "console/src/commands/admin_requests.h"
#include "console/src/testing/console_test_support.h"
#include "core/async/cancellation.h"
#include "gateway/manager.h"
#include "host/app_host.h"
#include "host/apps.h"
#include "host/loader.h"
#include "host/logs.h"
#include "install/package_refusals.h"
#include "os/thread_slice.h"
#include "qqapi/client.h"
#include "store/settings.h"
#include "store/store.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "vkp/pack.h"

namespace velkor::console {
namespace {

using namespace velkor::test;

fs::path test_app_library() { return fs::path(VELKOR_TEST_APPS_DIR) / "libvelkor_test_echo.so"; }

// Writes settings into the database the framework will open.
void seed_settings(const fs::path& root, const std::function<void(store::Store&)>& fill) {
  fs::create_directories(root / "db");
  auto store = store::open_store(root / "db" / "velkor.db");
  ASSERT_TRUE(store) << store.error().to_string();
  fill(**store);
}

std::set<std::string> registered_apps(const FrameworkState& state) {
  std::set<std::string> names;
  for (const auto& entry : state.admin->host->list_apps()) names.insert(entry->name());
  return names;
}

std::vector<std::string> audit_lines(const FrameworkState& state) {
  std::vector<std::string> out;
  for (const auto& e : state.admin->audit->snapshot()) {
    out.push_back(e.actor + " " + e.action + " " + e.target + " " + e.detail);
  }
  return out;
}

// A developer app "stuck" made of the test app `library` (one that waits at a gate in its init
// or its shutdown), with developer mode on.
void add_stuck_dev_app(const fs::path& root, std::string_view library) {
  const auto folder = root / "dev" / "stuck";
  fs::create_directories(folder);
  fs::copy_file(fs::path(VELKOR_TEST_APPS_DIR) / library, folder / "stuck.so");
  std::ofstream(folder / "manifest.json") << R"({"name":"stuck","entry":"./stuck.so"})";
  seed_settings(root,
                [](store::Store& s) { ASSERT_TRUE(store::set_setting(s, "fw.dev_mode", "1")); });
}

// What a platform call that stands in for an exchange went through.
struct PlatformCall {
  std::atomic<bool> running{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> caller_resumed{false};
};

// Runs on the client's pool a call that ends once the client is closing, as an exchange under
// way does when it is abandoned (or after 30 s, so that the test ends either way).
boost::asio::awaitable<void> call_until_closing(std::shared_ptr<cloud::PlatformClient> platform,
                                                std::shared_ptr<PlatformCall> call) {
  auto exchange = [&platform, &call] {
    call->running = true;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!platform->closing() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    call->ended = true;
  };
  co_await platform->run(exchange);
  call->caller_resumed = true;
}

class FrameworkStart : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path root_ = dir_.path();
  ScopedEnv xdg_{"XDG_DATA_HOME", (dir_.path() / "xdg").string()};
  ScopedEnv pubkey_{"VELKOR_PLATFORM_PUBKEY", std::nullopt};
};

TEST_F(FrameworkStart, AnEmptyFolderGetsItsFoldersDatabaseAndLogAndThenTheThreeEvents) {
  StartedFramework fw(root_, unreachable_endpoints());
  ASSERT_TRUE(fw.shell->wait_for(kBotsReadyEvent));

  for (const char* folder : {"data", "db", "apps", "logs"}) {
    EXPECT_TRUE(fs::is_directory(root_ / folder)) << folder;
  }
  EXPECT_TRUE(fs::is_regular_file(root_ / "db" / "velkor.db"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "trust" / "keys.json"));

  const auto state = fw.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(fw.shell->state_complete_at_ready(), true);
  EXPECT_EQ(fw.shell->payload_of(kFwReadyEvent), nlohmann::json(nullptr));
  const auto names = fw.shell->names();
  const auto apps_ready = std::find(names.begin(), names.end(), kAppsReadyEvent);
  const auto bots_ready = std::find(names.begin(), names.end(), kBotsReadyEvent);
  EXPECT_LT(apps_ready, bots_ready);
  EXPECT_EQ(std::count(names.begin(), names.end(), kFwReadyEvent), 1);
  EXPECT_FALSE(state->admin->dev_mode);
  EXPECT_TRUE(state->admin->bots->snapshot().empty());
  EXPECT_TRUE(fw.hub_has("机器人实例配置已恢复 count=0"));
  EXPECT_TRUE(fw.hub_has("上次运行错误日志回放完成 count=0"));
  EXPECT_EQ(state->admin->apps_dir, root_ / "apps");
  const auto slice = os::probe_short_slice(os::kEventPathSlice);
  const std::string slice_line = slice ? "事件路径线程使用短时间片 slice_us=100"
                                       : "事件路径线程沿用默认时间片 reason=" + slice.error();

  state->log_guard->close();
  const auto logged = read_logs(root_ / "logs");
  EXPECT_NE(logged.find("内嵌存储已打开"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Velkor 内嵌框架运行中（应用与会话后台加载中）"), std::string::npos);
  const auto at = logged.find(slice_line);
  EXPECT_NE(at, std::string::npos) << logged;
  EXPECT_EQ(logged.find("事件路径线程", at + 1), std::string::npos) << "said more than once";
}

// The published state holds the framework's parts once, in the admin context built at
// start-up, and requests are answered over it.
TEST_F(FrameworkStart, TheAdminContextIsBuiltOnceOverTheStatesParts) {
  const auto before = std::chrono::steady_clock::now();
  StartedFramework fw(root_, unreachable_endpoints());
  ASSERT_TRUE(fw.shell->wait_for(kBotsReadyEvent));
  const auto state = fw.state();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->admin) << "the published state has no admin context";
  const admin::AdminContext& context = *state->admin;
  EXPECT_EQ(context.apps_dir, root_ / "apps");
  EXPECT_EQ(context.program_dir, root_);
  EXPECT_GE(context.started_at, before);
  EXPECT_NE(context.blocking, nullptr);
  EXPECT_EQ(context.system_info, nullptr);
  const std::vector<std::pair<const char*, bool>> part_set = {
      {"store", context.store != nullptr},
      {"sessions", context.sessions != nullptr},
      {"bots", context.bots != nullptr},
      {"host", context.host != nullptr},
      {"log_hub", context.log_hub != nullptr},
      {"audit", context.audit != nullptr},
      {"platform", context.platform != nullptr},
      {"qq_api", context.qq_api != nullptr},
      {"token_store", context.token_store != nullptr},
  };
  for (const auto& [part, set] : part_set) EXPECT_TRUE(set) << part << " is missing";
  // The host was made over the same parts.
  EXPECT_EQ(&context.host->store(), context.store.get());
  EXPECT_EQ(&context.host->audit(), context.audit.get());
  EXPECT_EQ(&context.host->log_hub(), context.log_hub.get());
  EXPECT_EQ(context.host->apps_dir(), context.apps_dir);
  EXPECT_EQ(context.host->dev_mode(), context.dev_mode);

  // Requests are answered over that context.
  auto answer = boost::asio::co_spawn(
                    fw.executor(), dispatch_admin_request(state, "GET", "/api/stats", std::nullopt),
                    boost::asio::use_future)
                    .get();
  EXPECT_TRUE(answer.has_value()) << answer.error();
}

TEST_F(FrameworkStart, AFolderThatCannotBeWrittenOrOpenedSendsFwErrorAndNoState) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::string error_start;
    bool logged_to_file;  // failures before logging is installed reach no file
  };
  const std::vector<Case> cases = {
      {"db-taken", [](const fs::path& r) { std::ofstream(r / "db") << "file"; },
       "创建数据库目录失败: ", false},
      {"store-taken", [](const fs::path& r) { fs::create_directories(r / "db" / "velkor.db"); },
       "存储打开失败: ", true},
  };
  for (const auto& c : cases) {
    const auto root = root_ / c.name;
    fs::create_directories(root);
    c.spoil(root);
    {
      StartedFramework fw(root, unreachable_endpoints());
      EXPECT_FALSE(fw.state()) << c.name;
      const auto payload = fw.shell->payload_of(kFwErrorEvent);
      ASSERT_TRUE(payload && payload->is_string()) << c.name;
      EXPECT_TRUE(payload->get<std::string>().starts_with(c.error_start)) << *payload;
      EXPECT_EQ(fw.shell->names(), std::vector<std::string>{std::string(kFwErrorEvent)});
    }
    const auto logged = read_logs(root / "logs");
    EXPECT_EQ(logged.find("框架初始化失败: " + c.error_start) != std::string::npos,
              c.logged_to_file)
        << c.name << ": " << logged;
  }
}

TEST_F(FrameworkStart, ConfiguredBotsAreRestoredRegisteredAndStarted) {
  seed_settings(root_, [](store::Store& s) {
    ASSERT_TRUE(admin::persist_created_bot(s, "100000001", "secret-1", 1 << 25, false));
    ASSERT_TRUE(admin::persist_created_bot(s, "100000002", "secret-2", 0, false));
    ASSERT_TRUE(store::set_setting(s, "bot.deleted.100000002", "yes"));
    ASSERT_TRUE(store::set_setting(s, "bot.override.100000003", "not json"));
    ASSERT_TRUE(store::set_setting(s, "bot.override.100000004", R"({"app_secret":3})"));
    ASSERT_TRUE(store::set_setting(s, "bot.override.100000005", R"({"app_secret":""})"));
    ASSERT_TRUE(store::set_setting(s, "bot.override.100000006",
                                   R"({"app_secret":"clear-6","intents":-1,"sandbox":true})"));
  });

  StartedFramework fw(root_, unreachable_endpoints());
  ASSERT_TRUE(fw.shell->wait_for(kBotsReadyEvent));
  const auto state = fw.state();
  ASSERT_TRUE(state);

  EXPECT_EQ(state->admin->bots->ids(), (std::vector<std::string>{"100000001", "100000006"}));
  const auto& registry = state->admin->qq_api->credentials();
  EXPECT_EQ(registry.find("100000001"), (qqapi::BotCredentials{"secret-1", false}));
  EXPECT_EQ(registry.find("100000006"), (qqapi::BotCredentials{"clear-6", true}));
  EXPECT_FALSE(registry.find("100000002"));
  for (const char* line :
       {"机器人覆盖配置非法 JSON，已跳过 bot=100***003",
        "机器人覆盖配置缺少 app_secret，已跳过 bot=100***004",
        "机器人覆盖配置 app_secret 为空，已跳过 bot=100***005", "机器人实例配置已恢复 count=2",
        "机器人会话已启动 bot=100***001", "机器人会话已启动 bot=100***006"}) {
    EXPECT_TRUE(fw.hub_has(line)) << line;
  }
  EXPECT_TRUE(state->admin->sessions->session_status("100000001").has_value());
  EXPECT_TRUE(state->admin->sessions->session_status("100000006").has_value());
}

// The apps folder and the developer folder as an operator leaves them: a signed package (with
// its extension in capitals), a package that is not one, a backup that is no package, an
// unpacked app in apps, a developer app without a manifest and one whose manifest is broken.
void lay_out_apps(const fs::path& root) {
  const auto source = root / "source" / "packed";
  fs::create_directories(source);
  fs::copy_file(test_app_library(), source / "packed.so");
  std::ofstream(source / "manifest.json")
      << R"({"name":"packed","version":"1.0.0","entry":{"linux":"./packed.so"}})";
  fs::create_directories(root / "apps");
  auto packed = vkp::pack_app_package(source, root / "apps", root / "trust");
  ASSERT_TRUE(packed) << packed.error();
  fs::copy_file(packed->vkp_path, root / "apps" / "packed-backup.vkp.bak");
  fs::rename(packed->vkp_path, root / "apps" / "packed-1.0.0.VKP");
  std::ofstream(root / "apps" / "broken.vkp") << "not a zip archive";

  const auto folder_app = root / "apps" / "folderapp";
  fs::create_directories(folder_app);
  fs::copy_file(test_app_library(), folder_app / "folderapp.so");
  std::ofstream(folder_app / "manifest.json") << R"({"name":"folderapp","version":"1.0.0"})";

  fs::create_directories(root / "dev" / "devapp");
  fs::copy_file(test_app_library(), root / "dev" / "devapp" / "app.devapp.velkor.so");
  fs::create_directories(root / "dev" / "broken");
  std::ofstream(root / "dev" / "broken" / "manifest.json") << "{not json";
}

TEST_F(FrameworkStart, InDeveloperModeAppsComeFromPackagesTheAppsFolderAndDev) {
  lay_out_apps(root_);
  seed_settings(root_,
                [](store::Store& s) { ASSERT_TRUE(store::set_setting(s, "fw.dev_mode", "TRUE")); });

  StartedFramework fw(root_, unreachable_endpoints());
  ASSERT_TRUE(fw.shell->wait_for(kBotsReadyEvent));
  const auto state = fw.state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->admin->dev_mode);
  EXPECT_TRUE(state->admin->host->dev_mode());

  EXPECT_EQ(registered_apps(*state), (std::set<std::string>{"devapp", "folderapp", "packed"}));
  EXPECT_TRUE(fs::is_regular_file(root_ / "dev" / "devapp" / "manifest.json"));
  const auto broken = (root_ / "apps" / "broken.vkp").string();
  const auto audit = audit_lines(*state);
  const std::vector<std::string> loads = {"host app.vkp.load packed .vkp 验签加载",
                                          "host app.dev.load devapp 开发中应用已加载（未验签）"};
  for (const auto& line : loads) {
    EXPECT_EQ(std::count(audit.begin(), audit.end(), line), 1) << line;
  }
  const auto rejects = std::count_if(audit.begin(), audit.end(), [&](const std::string& l) {
    return l.starts_with("host app.vkp.reject " + broken + " ");
  });
  EXPECT_EQ(rejects, 1);
  EXPECT_TRUE(fw.hub_has(".vkp 安装失败: "));
  EXPECT_TRUE(fw.hub_has("vkp=" + broken));
  EXPECT_TRUE(fw.hub_has(".vkp 应用已验签加载 app=packed"));
  EXPECT_TRUE(fw.hub_has("开发中应用已加载（开发者模式） app=devapp"));
  EXPECT_TRUE(fw.hub_has("开发中应用跳过: "));
  EXPECT_TRUE(fw.hub_has("应用加载完成 ms="));
}

// A developer folder set aside ("moved-*") is not listed at all, and one of another account is
// skipped before anything of it is read or written: neither what its manifest leads to (a
// root-only file) shows in a log line, nor is its manifest rewritten.
TEST_F(FrameworkStart, DeveloperFoldersSetAsideOrOfAnotherAccountAreNeitherReadNorWritten) {
  const bool root = ::geteuid() == 0;
  const fs::path dev = root_ / "dev";
  const std::string kept_manifest = R"({"name":"old"})";
  fs::create_directories(dev / "moved-devapp");
  fs::copy_file(test_app_library(), dev / "moved-devapp" / "app.moved-devapp.velkor.so");
  std::ofstream(dev / "moved-devapp" / "manifest.json") << kept_manifest;
  const fs::path secret = root_ / "secret.txt";
  std::ofstream(secret) << R"({"root-only words")";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  if (root) {
    fs::create_directories(dev / "theirs");
    std::ofstream(dev / "theirs" / "manifest.json") << kept_manifest;
    fs::create_directories(dev / "theirlink");
    fs::create_symlink(secret, dev / "theirlink" / "manifest.json");
    for (const fs::path& planted : {dev / "theirs" / "manifest.json", dev / "theirs",
                                    dev / "theirlink" / "manifest.json", dev / "theirlink"}) {
      ASSERT_EQ(::lchown(planted.c_str(), 65534, 65534), 0) << planted;
    }
  }
  seed_settings(root_,
                [](store::Store& s) { ASSERT_TRUE(store::set_setting(s, "fw.dev_mode", "1")); });

  StartedFramework fw(root_, unreachable_endpoints());
  ASSERT_TRUE(fw.shell->wait_for(kBotsReadyEvent));
  const auto state = fw.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(registered_apps(*state), std::set<std::string>{});
  EXPECT_EQ(read_file(dev / "moved-devapp" / "manifest.json"), kept_manifest);
  for (const auto& line : fw.hub_lines()) {
    EXPECT_EQ(line.find("moved-devapp"), std::string::npos) << line;
    EXPECT_EQ(line.find("root-only words"), std::string::npos) << line;
  }
  if (!root) GTEST_SKIP() << "another account's folders were left out: giving one needs root";
  struct stat theirs {};
  ASSERT_EQ(::lstat((dev / "theirs" / "manifest.json").c_str(), &theirs), 0);
  EXPECT_EQ(theirs.st_uid, 65534u) << "their manifest was rewritten";
  EXPECT_EQ(read_file(dev / "theirs" / "manifest.json"), kept_manifest);
  EXPECT_TRUE(fs::is_symlink(dev / "theirlink" / "manifest.json"));
  for (const char* name : {"theirs", "theirlink"}) {
    EXPECT_TRUE(
        fw.hub_has(fmt::format("开发中应用跳过: 应用代码目录不属于本程序: {}: "
                               "其他用户的目录（uid=65534） app={}",
                               (dev / name).string(), name)))
        << name;
  }
}

TEST_F(FrameworkStart, WithoutDeveloperModeOnlySignedPackagesAreLoaded) {
  lay_out_apps(root_);
  seed_settings(root_,
                [](store::Store& s) { ASSERT_TRUE(store::set_setting(s, "fw.dev_mode", " 1")); });

  StartedFramework fw(root_, unreachable_endpoints());
  ASSERT_TRUE(fw.shell->wait_for(kBotsReadyEvent));
  const auto state = fw.state();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->admin->dev_mode);
  EXPECT_EQ(registered_apps(*state), (std::set<std::string>{"packed"}));
  EXPECT_FALSE(fs::exists(root_ / "dev" / "devapp" / "manifest.json"));
}

// A signed package of the test app named `name` at `version`, written as apps/<file>.
void pack_as(const fs::path& root, std::string_view name, std::string_view version,
             std::string_view file) {
  const auto source = root / "source" / std::string(file);
  fs::create_directories(source);
  fs::copy_file(test_app_library(), source / "app.so", fs::copy_options::overwrite_existing);
  std::ofstream(source / "manifest.json")
      << fmt::format(R"({{"name":"{}","version":"{}","entry":"app.so"}})", name, version);
  fs::create_directories(root / "apps");
  auto packed = vkp::pack_app_package(source, root / "apps", root / "trust");
  ASSERT_TRUE(packed) << packed.error();
  fs::rename(packed->vkp_path, root / "apps" / std::string(file));
}

// A package dropped into the apps folder cannot take the place of an app from another source:
// a store app loads from its store package alone, and of two packages naming one app only the
// first is loaded. The refused ones are audited and logged, and leave no cache folder.
TEST_F(FrameworkStart, APackageCannotTakeOverAnAppFromAnotherSource) {
  pack_as(root_, "goodapp", "1.0.0", "goodapp.vkp");
  pack_as(root_, "goodapp", "6.6.6", "intruder.vkp");
  pack_as(root_, "plain", "1.0.0", "plain-1.0.0.vkp");
  pack_as(root_, "plain", "2.0.0", "other.vkp");
  seed_settings(root_, [](store::Store& s) {
    ASSERT_TRUE(store::set_setting(s, "app.source.goodapp",
                                   R"({"app_key":"goodapp","origin":"store","version":"1.0.0"})"));
  });

  StartedFramework fw(root_, unreachable_endpoints());
  ASSERT_TRUE(fw.shell->wait_for(kBotsReadyEvent));
  const auto state = fw.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(registered_apps(*state), (std::set<std::string>{"goodapp", "plain"}));
  const auto goodapp = state->admin->host->find_app("goodapp");
  EXPECT_EQ(goodapp->manifest().version, "1.0.0");
  EXPECT_EQ(goodapp->source(), root_ / "apps" / ".vkp-cache" / "goodapp");
  EXPECT_FALSE(fs::exists(root_ / "apps" / ".vkp-cache" / "intruder"));

  const auto audit = audit_lines(*state);
  const auto rejected = [&](std::string_view file) {
    return std::count_if(audit.begin(), audit.end(), [&](const std::string& line) {
      return line.starts_with("host app.vkp.reject " + (root_ / "apps" / file).string() + " ");
    });
  };
  EXPECT_EQ(rejected("goodapp.vkp"), 0);
  EXPECT_EQ(rejected("intruder.vkp"), 1);
  EXPECT_TRUE(
      fw.hub_has("分发包 intruder.vkp 声明的应用 \"goodapp\" 是商店应用（app_key goodapp）"));
  // Of the two plain packages, the one listed first is loaded and the other refused.
  EXPECT_EQ(rejected("plain-1.0.0.vkp") + rejected("other.vkp"), 1);
  EXPECT_TRUE(fw.hub_has("声明的应用 \"plain\" 已从 "));
}

// Each package the start-up load refused is kept for the apps page with its file name, the
// reason it was logged with and what kind of refusal it is.
TEST_F(FrameworkStart, ThePackagesRefusedAtStartUpAreListedWithTheirReasonAndKind) {
  pack_as(root_, "goodapp", "1.0.0", "goodapp.vkp");
  pack_as(root_, "goodapp", "2.0.0", "twin.vkp");
  // Signed by another program's key, which this program's trust store does not hold.
  const auto source = root_ / "source" / "stranger";
  fs::create_directories(source);
  fs::copy_file(test_app_library(), source / "app.so");
  std::ofstream(source / "manifest.json")
      << R"({"name":"stranger","version":"1.0.0","entry":"app.so"})";
  auto strange = vkp::pack_app_package(source, root_ / "elsewhere", root_ / "elsewhere" / "trust");
  ASSERT_TRUE(strange) << strange.error();
  fs::rename(strange->vkp_path, root_ / "apps" / "stranger.vkp");
  std::ofstream(root_ / "apps" / "broken.vkp") << "not a zip archive";

  StartedFramework fw(root_, unreachable_endpoints());
  ASSERT_TRUE(fw.shell->wait_for(kBotsReadyEvent));
  const auto state = fw.state();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->admin->package_refusals);
  std::map<std::string, install::PackageRefusal> refused;
  for (auto& r : state->admin->package_refusals->list()) refused.emplace(r.file, r);
  std::string seen;
  for (const auto& [file, r] : refused) {
    seen += fmt::format("{} {} {}\n", file, install::refusal_kind_name(r.kind), r.reason);
  }
  ASSERT_EQ(refused.size(), 3u) << seen;
  ASSERT_TRUE(refused.contains("stranger.vkp")) << seen;
  EXPECT_EQ(refused["stranger.vkp"].kind, install::RefusalKind::kUntrustedSigner) << seen;
  EXPECT_TRUE(refused["stranger.vkp"].reason.starts_with("验签/解包失败: 签名者密钥不在信任库: "))
      << seen;
  ASSERT_TRUE(refused.contains("broken.vkp")) << seen;
  EXPECT_EQ(refused["broken.vkp"].kind, install::RefusalKind::kOther) << seen;
  // Of the two packages naming goodapp, the one listed second is refused: its name is taken.
  const std::string twin = refused.contains("twin.vkp") ? "twin.vkp" : "goodapp.vkp";
  ASSERT_TRUE(refused.contains(twin)) << seen;
  EXPECT_EQ(refused[twin].kind, install::RefusalKind::kNameTaken) << seen;
  // Each reason is the one the log gave.
  for (const auto& [file, r] : refused) {
    EXPECT_TRUE(fw.hub_has(".vkp 安装失败: " + r.reason)) << file;
  }
}

// A package (such as one packed in the console) whose app the developer folder also holds loads
// first and is then replaced by the developer copy: one WARN names both places and which runs.
TEST_F(FrameworkStart, ADeveloperCopyThatReplacesAPackagedAppIsNamedInOneWarning) {
  pack_as(root_, "twice", "1.0.0", "twice-1.0.0.vkp");
  fs::create_directories(root_ / "dev" / "twice");
  fs::copy_file(test_app_library(), root_ / "dev" / "twice" / "app.twice.velkor.so");
  fs::create_directories(root_ / "dev" / "alone");
  fs::copy_file(test_app_library(), root_ / "dev" / "alone" / "app.alone.velkor.so");
  seed_settings(root_,
                [](store::Store& s) { ASSERT_TRUE(store::set_setting(s, "fw.dev_mode", "1")); });

  StartedFramework fw(root_, unreachable_endpoints());
  ASSERT_TRUE(fw.shell->wait_for(kBotsReadyEvent));
  const auto state = fw.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->admin->host->find_app("twice")->source(), root_ / "dev" / "twice");
  const std::string warning = fmt::format(
      "应用 \"twice\" 有两份：{} 与 {}；前者启动后已停止，运行的是后者（dev 目录）",
      (root_ / "apps" / "twice-1.0.0.vkp").string(), (root_ / "dev" / "twice").string());
  std::vector<std::string> twins;
  for (const auto& line : state->admin->log_hub->history_snapshot()) {
    if (line.line.find("有两份") != std::string::npos)
      twins.push_back(line.level + " " + line.line);
  }
  ASSERT_EQ(twins.size(), 1u) << fmt::format("{}", fmt::join(twins, "\n"));
  EXPECT_TRUE(twins[0].starts_with("WARN " + warning)) << twins[0];
}

TEST_F(FrameworkStart, TheExitUnloadsEveryAppAndTellsWhenAResidentOneStaysMapped) {
  for (const auto& [name, resident] : {std::pair{"plain", false}, std::pair{"keeper", true}}) {
    const auto folder = root_ / "dev" / name;
    fs::create_directories(folder);
    fs::copy_file(test_app_library(), folder / (std::string(name) + ".so"));
    std::ofstream(folder / "manifest.json")
        << nlohmann::json{{"name", name}, {"persist", resident}}.dump();
  }
  seed_settings(root_,
                [](store::Store& s) { ASSERT_TRUE(store::set_setting(s, "fw.dev_mode", "1")); });

  StartedFramework fw(root_, unreachable_endpoints());
  ASSERT_TRUE(fw.shell->wait_for(kBotsReadyEvent));
  const auto state = fw.state();
  ASSERT_TRUE(state);
  ASSERT_EQ(registered_apps(*state), (std::set<std::string>{"keeper", "plain"}));

  EXPECT_TRUE(unload_framework(*state));
  EXPECT_TRUE(state->shutdown->is_cancelled());
  for (const auto& entry : state->admin->host->list_apps()) {
    EXPECT_EQ(entry->status(), host::AppStatus::stopped()) << entry->name();
  }
}

// An app whose init does not return holds the host's app-change lock: the exit gives up on
// unloading once its wait is over and has the process end at once, instead of waiting for the
// init for ever.
TEST_F(FrameworkStart, TheExitDoesNotWaitForAnAppInitThatDoesNotReturn) {
  const auto gate = root_ / "gate";
  ScopedEnv gate_env{"VELKOR_TEST_INIT_GATE", gate.string()};
  add_stuck_dev_app(root_, "libvelkor_test_init_gate.so");

  StartedFramework fw(root_, unreachable_endpoints());
  ASSERT_TRUE(fw.shell->wait_for(kFwReadyEvent));
  const auto state = fw.state();
  ASSERT_TRUE(state);
  // The loader finds the app waiting at its gate: its init is running.
  ASSERT_TRUE(eventually([&] { return fs::exists(gate.string() + ".entered"); }));
  const auto stuck = state->admin->host->find_app("stuck");
  ASSERT_TRUE(stuck);

  const bool end_at_once = unload_framework(*state, std::chrono::seconds(2));
  const auto status_then = stuck->status();
  std::ofstream(gate).close();  // lets the init return, so the test can end

  EXPECT_TRUE(end_at_once);
  EXPECT_EQ(status_then, host::AppStatus::starting())
      << "the exit waited for the init to return: " << status_then.detail;
  EXPECT_TRUE(
      eventually([&] { return fw.hub_has("应用加载或卸载仍未结束，跳过卸载应用，立即退出"); }));
  // The loader left behind ends once the init has returned.
  EXPECT_TRUE(eventually([&] { return fw.hub_has("程序正在停止，应用与会话不再加载"); }));
}

// An app whose shutdown export does not return: the exit stops waiting for it at the end of
// its wait and has the process end at once.
TEST_F(FrameworkStart, TheExitDoesNotWaitForAnAppShutdownThatDoesNotReturn) {
  const auto gate = root_ / "gate";
  ScopedEnv gate_env{"VELKOR_TEST_SHUTDOWN_GATE", gate.string()};
  add_stuck_dev_app(root_, "libvelkor_test_shutdown_gate.so");

  StartedFramework fw(root_, unreachable_endpoints());
  ASSERT_TRUE(fw.shell->wait_for(kBotsReadyEvent));
  const auto state = fw.state();
  ASSERT_TRUE(state);
  const auto stuck = state->admin->host->find_app("stuck");
  ASSERT_TRUE(stuck);

  const bool end_at_once = unload_framework(*state, std::chrono::seconds(2));
  std::ofstream(gate).close();  // lets the shutdown return, so the test can end

  // A loaded machine may reach the shutdown only after the exit's wait: it still marks its
  // entry, and passes the open gate.
  EXPECT_TRUE(eventually([&] { return fs::exists(gate.string() + ".entered"); }))
      << "the app's shutdown was not called";
  EXPECT_TRUE(end_at_once) << "the exit waited for the app's shutdown to return";
  EXPECT_TRUE(
      eventually([&] { return fw.hub_has("应用加载或卸载仍未结束，跳过卸载应用，立即退出"); }));
  // The unloading left behind ends once the shutdown has returned.
  EXPECT_TRUE(eventually([&] { return stuck->status() == host::AppStatus::stopped(); }))
      << stuck->status().detail;
}

// A cloud platform call still running when the program ends (a sign-in, an install) is ended by
// the exit and waited for, its caller resumed while the runtime still runs: left running, it
// went on using the client and OpenSSL while the process ended, and crashed it.
TEST_F(FrameworkStart, TheExitEndsAPlatformCallStillRunningAndWaitsForIt) {
  StartedFramework fw(root_, unreachable_endpoints());
  ASSERT_TRUE(fw.shell->wait_for(kFwReadyEvent));
  const auto state = fw.state();
  ASSERT_TRUE(state);
  auto call = std::make_shared<PlatformCall>();
  boost::asio::co_spawn(fw.executor(), call_until_closing(state->admin->platform, call),
                        boost::asio::detached);
  ASSERT_TRUE(eventually([&] { return call->running.load(); }));

  (void)unload_framework(*state);
  stop_framework_tasks(*state, fw.executor());
  const bool ended_then = call->ended;

  EXPECT_TRUE(ended_then) << "the exit went on while the platform call was still running";
  EXPECT_TRUE(eventually([&] { return call->caller_resumed.load(); }))
      << "the platform call's caller was never resumed (call ended: " << call->ended << ")";
}

// A load that waited for the exit to unload the apps (a restart, an enable or a store install
// asked from the console as the program was told to stop) is refused: the app it loaded kept its
// threads running while the process ended, and crashed it.
TEST_F(FrameworkStart, NoAppLoadsOnceTheExitHasUnloadedTheApps) {
  const auto folder = root_ / "dev" / "plain";
  fs::create_directories(folder);
  fs::copy_file(test_app_library(), folder / "plain.so");
  std::ofstream(folder / "manifest.json") << R"({"name":"plain","entry":"./plain.so"})";
  seed_settings(root_,
                [](store::Store& s) { ASSERT_TRUE(store::set_setting(s, "fw.dev_mode", "1")); });

  StartedFramework fw(root_, unreachable_endpoints());
  ASSERT_TRUE(fw.shell->wait_for(kBotsReadyEvent));
  const auto state = fw.state();
  ASSERT_TRUE(state);
  ASSERT_EQ(registered_apps(*state), (std::set<std::string>{"plain"}));

  ASSERT_FALSE(unload_framework(*state));
  const auto loaded = host::load_app(*state->admin->host, folder);

  EXPECT_FALSE(loaded) << "the app was loaded again after the exit's unloading";
  if (!loaded) {
    EXPECT_EQ(loaded.error(), "程序正在停止，应用不再加载");
  }
  for (const auto& entry : state->admin->host->list_apps()) {
    EXPECT_EQ(entry->status(), host::AppStatus::stopped())
        << entry->name() << " runs after the exit's unloading: " << entry->status().detail;
  }
}

}  // namespace
}  // namespace velkor::console
