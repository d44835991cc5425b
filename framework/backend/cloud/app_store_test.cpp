// The app store against the fake cloud platform: the catalogue routes, and installs, upgrades and
// uninstalls of real signed packages of the test apps into a real host, with the package files
// and settings each leaves, the refusals of bad downloads, and installs cut off at each step.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "cloud/account.h"
#include "cloud/ai_relay.h"
#include "cloud/app_store_catalogue.h"
#include "cloud/app_store_files.h"
#include "cloud/app_store_install.h"
#include "cloud/app_store_records.h"
#include "host/loader.h"
#include "install/install.h"
#include "store/settings.h"
#include "testing/eventually.h"
#include "testing/fake_cloud_platform.h"
#include "testing/files.h"
#include "testing/host_test_support.h"
#include "testing/log_capture.h"
#include "testing/memory_cap.h"
#include "testing/scoped.h"
#include "vkp/ed25519.h"
#include "vkp/hash.h"
#include "vkp/pack.h"
#include "vkp/trust.h"

namespace velkor::cloud {
namespace {

using namespace velkor::host;
using namespace velkor::test;
using nlohmann::json;
using velkor::test::CloudReply;
using velkor::test::FakeCloudPlatform;
using velkor::test::ScopedEnv;

// The fixture constructor registers this account with the fake platform. Every publish, install
// and recovery below uses kKey as the store key.
constexpr std::string_view kUser = "alice";
constexpr std::string_view kPassword = "pw-1";
constexpr std::string_view kKey = "demo";
// The child mode of this test binary: an install cut off at one step (see CutOff below).
constexpr const char* kChildStepEnv = "VELKOR_TEST_HOOK_STORE_CHILD_STEP";
// The child is a fresh exec of this binary and shares no memory with the parent. It reads the
// parent's root folder, the platform endpoint and the certificate pin from these variables.
constexpr const char* kChildRootEnv = "VELKOR_TEST_HOOK_STORE_CHILD_ROOT";
constexpr const char* kChildEndpointEnv = "VELKOR_TEST_HOOK_STORE_CHILD_ENDPOINT";
constexpr const char* kChildPinEnv = "VELKOR_TEST_HOOK_STORE_CHILD_PIN";

// An unset variable and an empty one both read as "". CutOffChild takes "" to mean it was not
// started as a child.
std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Every path below `dir`, relative, folders ending in "/", sorted.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // An error ends the walk quietly. A missing folder therefore gives an empty set, which is what
  // the tests expect after an uninstall or a refused install.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    // The trailing slash lets the expected sets tell an empty folder apart from a file of the same
    // name.
    if (it->is_directory()) rel += "/";
    out.insert(rel);
  }
  return out;
}

// A host (HostTest) with the fake cloud platform, a client pinned to it, an account logged in,
// and a store signing key that the host's trust store holds.
class StoreTest : public HostTest {
 protected:
  StoreTest() {
    fake_.add_account(std::string(kUser), std::string(kPassword), {{"username", kUser}});
    // Only signer_'s public key goes into the trust store. stranger_ signs the packages whose
    // verification must fail.
    signer_ = std::move(*vkp::SigningKey::generate());
    stranger_ = std::move(*vkp::SigningKey::generate());
    // The trust store lives under root_. It is saved here, before any package is written or
    // loaded, so the host checks signatures against it.
    auto trust = vkp::load_trust_store(root_ / "trust");
    EXPECT_TRUE(trust);
    vkp::trust_store_add_key(*trust, signer_->public_key(), "store-test");
    EXPECT_TRUE(vkp::save_trust_store(*trust));
    // The client is pinned to the fake platform's own root certificate, so its exchanges reach
    // only the fake.
    client_ = make_client(fake_.base_url(), fake_.root_der_base64());
  }
  ~StoreTest() override { client_.reset(); }

  std::shared_ptr<PlatformClient> make_client(const std::string& endpoint,
                                              const std::string& pin) const {
    PlatformClientOptions o;
    // The label "vk1" matches the fake platform's Options.label below.
    o.deployment = PlatformDeployment{endpoint, "https://uc.example.test", "vk1", {pin}};
    return PlatformClient::create(store_, std::move(o));
  }

  void login() {
    // On success, later calls in the same test run with a session. Tests that never call this
    // check the refusals that happen without one.
    const json reply = platform_login(*client_, *audit_, kUser, std::string(kPassword));
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  }

  // A package of the echo app `name` at `version`, signed by `key`.
  std::string package(std::string_view name, std::string_view version,
                      const vkp::SigningKey* key = nullptr) {
    // The folder and package names carry the version, so two versions of one app can be built side
    // by side. The manifest's entry is the .so named after the app.
    const fs::path src = make_app_folder(
        root_ / "src" / fmt::format("{}-{}", name, version), "echo", std::string(name) + ".so",
        fmt::format(R"({{"name": "{}", "version": "{}", "entry": "{}.so", "subscribe": []}})", name,
                    version, name));
    const fs::path out = root_ / "src" / fmt::format("{}-{}.vkp", name, version);
    // The default signer is signer_, whose key the trust store holds.
    auto written = vkp::write_signed_package(src, out, key != nullptr ? *key : *signer_);
    EXPECT_TRUE(written);
    return velkor::test::read_file(out);
  }

  // Publishes `bytes` as store app kKey at `version` with the right digest.
  void publish(const std::string& bytes, std::string_view version,
               std::optional<std::string> digest_header = std::nullopt) {
    // Every call publishes under kKey, and the tests call it again to publish an upgrade. The
    // detail's sha256 is always the true digest of bytes; digest_header, when given, is a separate
    // value passed to the fake platform for the download.
    fake_.add_store_app(std::string(kKey),
                        {{"name", "演示"},
                         {"summary", "一句话"},
                         {"version", version},
                         {"sha256", vkp::sha256_hex(bytes)},
                         {"icon", "/api/v1/images/demo.png"},
                         {"usage_md", "# 用法"}},
                        bytes, std::move(digest_header));
  }

  // A fresh context is built for each call, so a case that changes limits_ takes effect on its
  // next install. at_step stays empty outside the child.
  StoreInstallContext context() const {
    return StoreInstallContext{.apps_dir = root_ / "apps",
                               .host = host_,
                               .audit = audit_,
                               .download_limits = limits_,
                               .at_step = {}};
  }
  json install(std::string_view key = kKey) { return store_install(*client_, context(), key); }
  json uninstall(std::string_view name) { return store_uninstall(*client_, context(), name); }

  // json::parse throws on text that is not JSON. Callers here read only records written as JSON.
  std::optional<json> setting_json(const std::string& key) {
    auto text = store::get_setting(*store_, key);
    if (!text) return std::nullopt;
    return json::parse(*text);
  }

  // The apps folder's contents, the package cache folder itself left out.
  std::set<std::string> apps_files() {
    // Only the cache folder's own entry is dropped; whatever lies inside it still shows up in the
    // set.
    auto files = tree(root_ / "apps");
    files.erase(".vkp-cache/");
    return files;
  }

  // What a settled install of kKey leaves for app `name` (only its package and cache folder).
  std::set<std::string> installed_files(std::string_view name) {
    // A settled install leaves the package as kKey.vkp and the cache folder unpacked from it
    // (manifest, signature and the app's library). No partial, download, backup or pending file
    // remains.
    const std::string cache = fmt::format(".vkp-cache/{}/", kKey);
    return {cache, cache + "manifest.json", cache + "signature.json",
            cache + std::string(name) + ".so", fmt::format("{}.vkp", kKey)};
  }

  std::string running_version(std::string_view name) {
    auto entry = host_->find_app(name);
    // An app that is missing or not running reads as "<not running>". A version check then fails
    // on it with a readable value instead of a crash.
    if (!entry || entry->status() != AppStatus::running()) return "<not running>";
    return entry->manifest().version;
  }

  // XDG_DATA_HOME points below root_ for the test's lifetime, and the platform endpoint variable
  // is unset, so the deployment passed in make_client is the one the client is given.
  ScopedEnv xdg_{"XDG_DATA_HOME", (root_ / "xdg").string()};
  ScopedEnv endpoint_env_{"VELKOR_PLATFORM_ENDPOINT", std::nullopt};
  // The fake platform's lifetime and signature window are both 300 s.
  FakeCloudPlatform fake_{
      FakeCloudPlatform::Options{.label = "vk1",
                                 .lifetime = std::chrono::seconds(300),
                                 .signature_window = std::chrono::seconds(300)}};
  std::optional<vkp::SigningKey> signer_;
  std::optional<vkp::SigningKey> stranger_;
  // Cases lower these limits. Loops reset them to the defaults before each case, so a lowered
  // limit does not carry over.
  StoreDownloadLimits limits_{};
  std::shared_ptr<PlatformClient> client_;
};

// ---- catalogue routes ----

TEST_F(StoreTest, CatalogueAndDetailPassThePlatformsDocumentsOnWithAbsoluteImages) {
  login();
  publish(package("demo", "1.0.0"), "1.0.0");
  // Clearing the log means only the two list calls below are counted.
  fake_.clear_requests();

  auto all = list_store_apps(*client_, "");
  ASSERT_TRUE(all) << all.error();
  // The platform's relative image path comes back joined to the fake's base URL.
  EXPECT_EQ((*all)["apps"][0]["icon"], fake_.base_url() + "/api/v1/images/demo.png");
  // The query is passed on exactly as given, percent-encoding included, and the request is signed.
  auto page = list_store_apps(*client_, "keyword=%E6%BC%94&page=2");
  ASSERT_TRUE(page) << page.error();
  const auto sent = fake_.requests_to("GET", "/api/v1/store/apps");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[1].query, "keyword=%E6%BC%94&page=2");
  EXPECT_EQ(sent[1].signature, velkor::test::CloudRequest::Signature::kValid);

  auto detail = get_store_app(*client_, kKey);
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ((*detail)["version"], "1.0.0");
  // "missing" is a valid key, so the request is made and the platform's not-found text comes back
  // unchanged as the error.
  EXPECT_EQ(get_store_app(*client_, "missing"), std::unexpected(std::string("应用不存在")));
}

TEST_F(StoreTest, BadKeysAndAMissingSessionAreRefusedWithoutARequest) {
  const std::string refused(kInvalidAppKeyText);
  const struct {
    std::string key;
    bool valid;
  } keys[] = {{"a", true},
              {"a.b_c-D9", true},
              {".a", true},
              {"a.", true},
              {std::string(64, 'k'), true},
              {"", false},
              {".", false},
              {"..", false},
              {"...", false},
              {"a..b", false},
              {"a/b", false},
              {"a?b", false},
              {"a b", false},
              {std::string(65, 'k'), false},
              {"\xe6\xbc\x94", false}};
  // Each invalid key is refused with the same text by both the detail route and install. The empty
  // request log checked after the loop shows that none of them reached the platform.
  for (const auto& c : keys) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(is_valid_app_key(c.key), c.valid);
    if (!c.valid) {
      EXPECT_EQ(get_store_app(*client_, c.key), std::unexpected(refused));
      // The refusal is exactly {detail, ok: false}, with no other member.
      EXPECT_EQ(install(c.key), json({{"detail", refused}, {"ok", false}}));
    }
  }
  // This test never logs in, so every call that needs the session is refused locally.
  const std::string no_session = "尚未登录平台账号";
  EXPECT_EQ(list_store_apps(*client_, ""), std::unexpected(no_session));
  EXPECT_EQ(get_store_app(*client_, "a"), std::unexpected(no_session));
  // With no source records and no session, the update check yields an empty object rather than an
  // error.
  EXPECT_EQ(check_store_updates(*client_), json::object());
  EXPECT_TRUE(fake_.requests().empty());
}

TEST(StoreImages, PlatformImagePathsGetTheEndpointAndNothingElseChanges) {
  const json doc = {{"apps",
                     {{{"icon", "/api/v1/images/"}, {"name", "x"}},
                      {{"icon", "see /api/v1/images/a.png"}},
                      {{"icon", 7}},
                      {{"screenshots", R"(["/api/v1/images/s1.png","https://cdn.test/s2.png"])"}},
                      {{"screenshots", "/api/v1/images/one.png"}},
                      {{"screenshots", json::array({"/api/v1/images/arr.png"})}},
                      {{"nested", {{"icon", "/api/v1/images/n.png"}}}}}}};
  const json out = absolutize_store_listing("https://p.test//", doc);
  const json& apps = out["apps"];
  // A value that is exactly the bare prefix is still rewritten.
  EXPECT_EQ(apps[0]["icon"], "https://p.test/api/v1/images/");
  // Only strings that begin with the prefix are rewritten. Text that contains it further in, and
  // values that are not strings, stay as they were.
  EXPECT_EQ(apps[1]["icon"], "see /api/v1/images/a.png");
  EXPECT_EQ(apps[2]["icon"], 7);
  // A screenshots string that holds a JSON array is rewritten element by element and stays a
  // string. Other hosts' URLs inside it are kept.
  EXPECT_EQ(apps[3]["screenshots"],
            R"(["https://p.test/api/v1/images/s1.png","https://cdn.test/s2.png"])");
  EXPECT_EQ(apps[4]["screenshots"], "https://p.test/api/v1/images/one.png");
  // A screenshots member that is already a JSON array is left alone, while an icon nested deeper
  // in the object is still rewritten.
  EXPECT_EQ(apps[5]["screenshots"], json::array({"/api/v1/images/arr.png"}));
  EXPECT_EQ(apps[6]["nested"]["icon"], "https://p.test/api/v1/images/n.png");
}

// A screenshots text is read again as JSON with the nesting bound of the replies themselves: a
// deeper one is refused (logged) and passed on as it was, never built or copied level by level
// (131,072 levels once ended the process on the store page).
TEST_F(StoreTest, AScreenshotsTextNestedTooDeepIsRefusedNotRead) {
  // Wraps one image string in depth pairs of brackets; depth 1 is a plain one-element array.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + R"("/api/v1/images/s.png")" + std::string(depth, ']');
  };
  const std::string refused = "商店数据的 screenshots 嵌套超过 128 层，已拒绝解析";
  const struct {
    std::size_t depth;
    bool refused;
  } cases[] = {{1, false}, {128, false}, {129, true}, {131'072, true}};
  login();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const std::string text = nested(c.depth);
    // Each case publishes "deep" again, replacing the previous text; its package is empty because
    // only the detail route is called.
    fake_.add_store_app("deep", {{"name", "深"}, {"version", "1.0.0"}, {"screenshots", text}}, "");
    // A new capture for each case, so warnings are counted per depth.
    velkor::test::LogCapture logs(log::Level::kWarn);
    auto detail = get_store_app(*client_, "deep");
    ASSERT_TRUE(detail) << detail.error();
    // Only depth 1 comes back rewritten. At 128 the text is read, but the image string sits inside
    // nested arrays rather than being an element of the top array, so the text passes through
    // unchanged.
    const std::string want =
        c.depth == 1 ? R"([")" + fake_.base_url() + R"(/api/v1/images/s.png"])" : text;
    EXPECT_EQ((*detail)["screenshots"], want);
    // A refused depth logs exactly one warning; an accepted one logs none.
    EXPECT_EQ(logs.with_message(refused, log::Level::kWarn).size(), c.refused ? 1u : 0u);
  }
}

TEST_F(StoreTest, InstalledAndUpdatesReadTheSourceRecords) {
  login();
  // 1.10.0 against a recorded 1.2.0 checks that versions compare by number: as text, "1.10.0"
  // sorts before "1.2.0".
  publish(package("demo", "1.10.0"), "1.10.0");
  write_store_source_record(*store_, "demo", kKey, "1.2.0", "ab", "旧名", "");
  // A record that is not JSON, and one without app_key, test how the two readers skip bad records.
  ASSERT_TRUE(store::set_setting(*store_, "app.source.broken", "not json"));
  ASSERT_TRUE(store::set_setting(*store_, "app.source.nokey", R"({"version":"1"})"));
  // A record whose key the store does not list.
  write_store_source_record(*store_, "gone", "gone-key", "1.0", "cd", "", "");

  const json installed = list_store_installed(*store_);
  // Three entries are listed: demo, nokey and gone. Only the record that is not JSON is dropped.
  EXPECT_EQ(installed.size(), 3u);
  EXPECT_EQ(installed["demo"]["app_key"], kKey);
  EXPECT_FALSE(installed.contains("broken"));

  const json updates = check_store_updates(*client_);
  // The update check also skips nokey, since there is no key to query; this leaves demo and gone.
  EXPECT_EQ(updates.size(), 2u) << updates.dump();  // nokey is skipped
  EXPECT_EQ(updates["demo"], json({{"app_key", kKey},
                                   {"current", "1.2.0"},
                                   {"display_name", "演示"},
                                   {"has_update", true},
                                   {"latest", "1.10.0"}}));
  // An app the store no longer lists is still reported, with latest null and the platform's error
  // text as detail.
  EXPECT_EQ(updates["gone"]["latest"], nullptr);
  EXPECT_EQ(updates["gone"]["detail"], "应用不存在");
  // The store's new name is recorded, version and digest kept; its icon goes into app.meta.
  const auto record = setting_json("app.source.demo");
  EXPECT_EQ((*record)["display_name"], "演示");
  EXPECT_EQ((*record)["summary"], "一句话");
  EXPECT_EQ((*record)["version"], "1.2.0");
  EXPECT_EQ((*record)["sha256"], "ab");
  EXPECT_EQ((*setting_json("app.meta.demo"))["icon"], fake_.base_url() + "/api/v1/images/demo.png");
}

TEST(StoreVersions, AnUpdateIsAStrictlyNewerVersion) {
  const struct {
    const char* current;
    const char* latest;
    bool update;
  } cases[] = {{"1.2.0", "1.10.0", true},
               {"1.0", "1.0.0", false},
               {"1.0.0", "1.0", false},
               {"1.0.0", "", false},
               {"2.0.0", "1.9.9", false}};
  for (const auto& c : cases) {
    const std::string latest = c.latest;
    // A strictly newer version is one that is at least current while current is not at least it.
    // For "1.2.0" to "1.10.0" the first test is true and the second false, so this is an update;
    // "1.0" and "1.0.0" pass both tests, so there is none.
    const bool update = !latest.empty() && vkp::version_at_least(latest, c.current) &&
                        !vkp::version_at_least(c.current, latest);
    EXPECT_EQ(update, c.update) << c.current << " -> " << c.latest;
  }
}

// ---- install, upgrade, uninstall ----

TEST_F(StoreTest, InstallUpgradeAndUninstallLeaveExactlyTheirFilesAndSettings) {
  login();
  publish(package("demo", "1.0.0"), "1.0.0");
  // A disabled flag set before the install is cleared by it, as checked after the first install.
  ASSERT_TRUE(store::set_setting(*store_, fmt::format("app.disabled.{}", kKey), "1"));
  // The binding survives the install and the upgrade, and is removed only by the uninstall.
  ASSERT_TRUE(store::set_setting(*store_, "app.bind.demo", R"(["A"])"));

  EXPECT_EQ(install(), json({{"detail", "已安装并加载 v1.0.0"}, {"ok", true}}));
  EXPECT_EQ(apps_files(), installed_files("demo"));
  EXPECT_EQ(running_version("demo"), "1.0.0");
  auto record = setting_json("app.source.demo");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["app_key"], kKey);
  EXPECT_EQ((*record)["origin"], "store");
  EXPECT_EQ((*record)["version"], "1.0.0");
  EXPECT_EQ((*record)["display_name"], "演示");
  EXPECT_FALSE(store::get_setting(*store_, fmt::format("app.disabled.{}", kKey)));
  EXPECT_EQ((*setting_json("app.meta.demo"))["usage_md"], "# 用法");

  const std::string newer = package("demo", "1.1.0");
  // A header digest equal to the true digest is accepted.
  publish(newer, "1.1.0", vkp::sha256_hex(newer));
  EXPECT_EQ(install(), json({{"detail", "已安装并加载 v1.1.0"}, {"ok", true}}));
  // After the upgrade the file set is the same as after a first install: no backup or download
  // file is left.
  EXPECT_EQ(apps_files(), installed_files("demo"));
  EXPECT_EQ(running_version("demo"), "1.1.0");
  EXPECT_EQ((*setting_json("app.source.demo"))["sha256"], vkp::sha256_hex(newer));
  EXPECT_EQ(store::get_setting(*store_, "app.bind.demo"), R"(["A"])");  // kept by the install

  // The name is trimmed, so " demo " finds the record written for demo.
  EXPECT_EQ(uninstall(" demo "), json({{"detail", "已卸载，重启后不再加载"}, {"ok", true}}));
  // The uninstall leaves nothing in the apps folder, not even the key's cache folder contents.
  EXPECT_EQ(apps_files(), std::set<std::string>{});
  EXPECT_EQ(host_->find_app("demo"), nullptr);
  for (const char* key : {"app.source.demo", "app.bind.demo", "app.meta.demo"}) {
    EXPECT_FALSE(store::get_setting(*store_, key)) << key;
  }
  const auto audit = audit_->snapshot();
  EXPECT_TRUE(std::ranges::any_of(audit, [](const AuditEntry& e) {
    return e.action == "app.store.uninstall" && e.detail == "商店卸载（app_key demo）";
  }));
  // A second uninstall finds no source record and is refused.
  EXPECT_EQ(uninstall("demo"),
            json({{"detail", "应用 demo 非商店安装，无来源记录"}, {"ok", false}}));
}

TEST_F(StoreTest, AnUninstallEndsTheBindingInEffectNotOnlyItsSetting) {
  login();
  publish(package("demo", "1.0.0"), "1.0.0");
  ASSERT_EQ(install().value("ok", false), true);
  // Bound as the bindings route binds: the setting and the host's table.
  ASSERT_TRUE(store::set_setting(*store_, "app.bind.demo", R"(["A"])"));
  // The host's binding table is set directly, as the bindings route does along with the setting.
  host_->bindings().set("demo", {"A"});

  ASSERT_EQ(uninstall("demo").value("ok", false), true);
  EXPECT_FALSE(store::get_setting(*store_, "app.bind.demo"));
  const auto left = host_->bindings().get("demo");
  // value_or only supplies the failure message.
  EXPECT_FALSE(left) << "binding still in effect: "
                     << json(left.value_or(std::vector<std::string>{})).dump();

  // Installed again, it serves every bot, as it will after a restart.
  ASSERT_EQ(install().value("ok", false), true);
  // With no binding left, the reinstalled app serves a bot ("B") that was never bound.
  EXPECT_TRUE(host_->bindings().serves("demo", "B"));
}

// A download reply whose body is given as raw bytes with a binary content type.
CloudReply raw_reply(std::string body) {
  CloudReply reply;
  reply.headers = {{"Content-Type", "application/octet-stream"}};
  reply.body = std::move(body);
  return reply;
}

TEST_F(StoreTest, BadDownloadsAreRefusedWithTheirTextAndLeaveNothingBehind) {
  login();
  const std::string good = package("demo", "1.0.0");
  // A well-formed package signed by a key that the trust store does not hold.
  const std::string unknown_key = package("demo", "1.0.0", &*stranger_);
  const std::string content = fmt::format("/api/v1/store/apps/{}/download/content", kKey);
  const std::string tampered = "分发包哈希与商店登记不符，已丢弃（可能被篡改）";
  auto stream = [&](velkor::test::CloudStream how) { fake_.on_stream("GET", content, how); };
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string detail_start;
  };
  const std::vector<Case> cases = {
      {"tampered",
       [&] {
         // The detail's digest is of good + "x" while the served bytes are good, so the downloaded
         // bytes do not match the registered digest.
         publish(good + "x", "1.0.0");
         fake_.on("GET", content, raw_reply(good));
       },
       tampered},
      {"header digest differs", [&] { publish(good, "1.0.0", std::string(64, '0')); }, tampered},
      {"upper-case header digest",
       [&] {
         // The digest is compared exactly, so the right digest written in upper-case hex is
         // refused as well.
         std::string upper = vkp::sha256_hex(good);
         std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
         publish(good, "1.0.0", upper);
       },
       tampered},
      {"unknown signer", [&] { publish(unknown_key, "1.0.0"); }, "验签/加载失败: "},
      {"one byte over the cap",
       [&] {
         // One byte over a lowered cap of 1000. The refusal text names 200MB whatever limit is
         // configured.
         limits_.max_bytes = 1000;
         publish(std::string(1001, 'v'), "1.0.0");
         stream({.bytes = 1001});
       },
       "下载失败: 分发包超过 200MB 上限"},
      {"endless",
       [&] {
         // An endless stream is cut at the 300,000-byte cap instead of running on.
         limits_.max_bytes = 300'000;
         publish(good, "1.0.0");
         stream({.endless = true});
       },
       "下载失败: 分发包超过 200MB 上限"},
      {"dropped half-way",
       [&] {
         publish(good, "1.0.0");
         // 200,000 bytes are announced and the connection drops after 70,000.
         stream({.bytes = 200'000, .cut_after = 70'000});
       },
       "下载失败: 下载中断: "},
      {"stalled",
       [&] {
         // A 1.5 s stall limit against a stream that stops after 100 of its 800 bytes.
         limits_.stall = std::chrono::milliseconds(1500);
         publish(good, "1.0.0");
         stream({.bytes = 800, .stall_after = 100});
       },
       "下载失败: 下载中断: 传输停滞"},
      {"platform error",
       [&] {
         publish(good, "1.0.0");
         // The platform's own error text follows the "下载失败: " prefix.
         fake_.on("GET", content, CloudReply::error(403, "FORBIDDEN", "无权下载"));
       },
       "下载失败: 无权下载"},
      {"sealed reply",
       [&] {
         publish(good, "1.0.0");
         CloudReply reply = raw_reply(good);
         // A sealed reply is refused for a package download.
         reply.seal = true;
         fake_.on("GET", content, reply);
       },
       "下载失败: 分发包响应被加密"},
      {"not listed",
       [&] {
         // A detail without version and sha256 is refused before any download starts.
         fake_.add_store_app(std::string(kKey), {{"name", "x"}}, good);
       },
       "商店详情缺少版本/哈希（该应用可能未上架）"},
  };
  // Every case must end with no files, no loaded app and no source record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    limits_ = StoreDownloadLimits{};
    c.arrange();
    const json reply = install();
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(reply["detail"].get<std::string>().starts_with(c.detail_start)) << reply.dump();
    EXPECT_EQ(apps_files(), std::set<std::string>{});
    EXPECT_EQ(host_->find_app("demo"), nullptr);
    EXPECT_FALSE(store::get_setting(*store_, "app.source.demo"));
  }
  // Exactly at the cap is taken (and then refused as no package).
  limits_.max_bytes = 1000;
  // Exactly 1000 bytes passes the download; it then fails verification as no package, and still
  // leaves nothing behind.
  publish(std::string(1000, 'v'), "1.0.0");
  stream({.bytes = 1000});
  const json reply = install();
  EXPECT_TRUE(reply["detail"].get<std::string>().starts_with("验签/加载失败: ")) << reply.dump();
  EXPECT_EQ(apps_files(), std::set<std::string>{});
}

// The end of the program destroys the platform client, whose pool waits for the calls still
// running. An exchange that the platform keeps open (a download that stalls, far inside its stall
// limit; an AI answer far inside its 45 s) must not hold that up: it is abandoned at once, and
// an install leaves nothing behind.
TEST_F(StoreTest, AClientGoingAwayDoesNotWaitForExchangesThePlatformKeepsOpen) {
  login();
  const std::string content = fmt::format("/api/v1/store/apps/{}/download/content", kKey);
  const std::string chat = "/api/v1/console/ai/chat";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string method;
    std::string path;
    std::function<void(const PlatformClient&)> call;  // on the client's pool
  };
  const std::vector<Case> cases = {
      {"download that stalls",
       [&] {
         // A 60 s stall limit, far beyond the 15 s bound checked below, so only abandoning the
         // exchange ends it in time.
         limits_.stall = std::chrono::seconds(60);
         publish(package("demo", "1.0.0"), "1.0.0");
         fake_.on_stream("GET", content, {.bytes = 800, .stall_after = 100});
       },
       "GET", content,
       [&](const PlatformClient& client) { (void)store_install(client, context(), kKey); }},
      {"AI answer that does not come",
       [&] {
         CloudReply late = CloudReply::json(200, {{"reply", "late"}});
         // The AI reply is delayed by 40 s, which is also beyond the 15 s bound.
         late.delay = std::chrono::seconds(40);
         fake_.on("POST", chat, late);
       },
       "POST", chat,
       [](const PlatformClient& client) {
         (void)relay_ai_chat(client, {{"user", "hi"}}, 16);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    limits_ = StoreDownloadLimits{};
    c.arrange();
    // A new client is made for each case, because the end of the previous case reset it.
    client_ = make_client(fake_.base_url(), fake_.root_der_base64());
    boost::asio::io_context io;
    // The work guard keeps io.run going until the guard is reset after the client is gone.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    const std::size_t before = fake_.count(c.method, c.path);
    // The job holds a raw pointer; client_ owns the client until the reset that this case
    // measures.
    auto job = [client = client_.get(), &c] { c.call(*client); };
    boost::asio::co_spawn(io, client_->run(std::move(job)), boost::asio::detached);
    // Waiting until the platform has seen the request ensures the reset below happens while the
    // exchange is open.
    EXPECT_TRUE(eventually([&] { return fake_.count(c.method, c.path) == before + 1; }))
        << "the platform saw " << fake_.count(c.method, c.path) - before << " requests to "
        << c.path;
    const auto start = std::chrono::steady_clock::now();
    // Only the client's destruction is timed, since that is where its pool waits for running
    // calls.
    client_.reset();
    const auto waited = std::chrono::steady_clock::now() - start;
    work.reset();
    io.stop();
    runner.join();
    EXPECT_LT(waited, std::chrono::seconds(15))
        << "the client's end waited "
        << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
    // Even the abandoned install leaves no file and no loaded app.
    EXPECT_EQ(apps_files(), std::set<std::string>{});
    EXPECT_EQ(host_->find_app("demo"), nullptr);
  }
}

TEST_F(StoreTest, AFailedFirstInstallLeavesAnUnrelatedAppOfThatNameAlone) {
  login();
  // A developer-style app whose name equals the store key, loaded from its own folder.
  const fs::path own = make_app_folder(root_ / "apps" / "mine", "echo", "demo.so",
                                       R"({"name": "demo", "subscribe": []})");
  ASSERT_TRUE(load_app(*host_, own));
  // Signed by stranger_, so this first install fails at verification.
  publish(package("demo", "1.0.0", &*stranger_), "1.0.0");

  const json reply = install();
  EXPECT_EQ(reply["ok"], false);
  EXPECT_NE(reply["detail"].get<std::string>().find("首次安装失败，已清理未加载包"),
            std::string::npos);
  auto entry = host_->find_app("demo");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->status(), AppStatus::running());
  // The app keeps running from its own folder: the failed install unloaded and removed only what
  // it had placed itself.
  EXPECT_EQ(entry->source(), own);
}

// A store package installs the app its key names and no other: one that names an installed
// app is refused before anything is written, whoever signed it, and that app keeps running with
// its package, its record and its settings.
TEST_F(StoreTest, APackageNamingAnotherAppThanItsKeyIsRefusedBeforeAnythingIsWritten) {
  login();
  publish(package("demo", "1.0.0"), "1.0.0");
  ASSERT_EQ(install()["ok"], true);
  ASSERT_TRUE(store::set_setting(*store_, "app.bind.demo", R"(["A"])"));
  const auto files_before = apps_files();
  const auto record_before = store::get_setting(*store_, "app.source.demo");
  const auto running_before = host_->find_app("demo");

  // A correctly signed package whose manifest names demo, published under the different key
  // "intruder".
  const std::string intruder = package("demo", "6.6.6");
  fake_.add_store_app(
      "intruder", {{"name", "入侵者"}, {"version", "6.6.6"}, {"sha256", vkp::sha256_hex(intruder)}},
      intruder);
  const json reply = install("intruder");
  EXPECT_EQ(reply,
            json({{"detail",
                   "商店包声明的应用名 \"demo\" 与请求安装的 app_key intruder 不一致，已拒绝安装"},
                  {"ok", false}}));
  // Files, running instance, records and binding all match the state captured before the attempt.
  EXPECT_EQ(apps_files(), files_before);
  EXPECT_TRUE(host_->find_app("demo") == running_before) << "the running demo was replaced";
  EXPECT_EQ(running_version("demo"), "1.0.0");
  EXPECT_EQ(store::get_setting(*store_, "app.source.demo"), record_before);
  EXPECT_FALSE(store::get_setting(*store_, "app.source.intruder"));
  EXPECT_EQ(store::get_setting(*store_, "app.bind.demo"), R"(["A"])");
  // No record was written for intruder, so it cannot be uninstalled either.
  EXPECT_EQ(uninstall("intruder"),
            json({{"detail", "应用 intruder 非商店安装，无来源记录"}, {"ok", false}}));
}

TEST_F(StoreTest, AnUpgradeThatFailsVerificationKeepsThePreviousVersionLoaded) {
  login();
  publish(package("demo", "1.0.0"), "1.0.0");
  ASSERT_EQ(install()["ok"], true);
  // The upgrade is signed by stranger_ and fails verification after the commit, so the backup must
  // be restored.
  publish(package("demo", "2.0.0", &*stranger_), "2.0.0");

  const json reply = install();
  EXPECT_EQ(reply["ok"], false);
  EXPECT_NE(reply["detail"].get<std::string>().find("已恢复并重新加载旧包 demo"), std::string::npos)
      << reply.dump();
  // 1.0.0 runs again, the files are those of a settled install, and the record still names 1.0.0.
  EXPECT_EQ(running_version("demo"), "1.0.0");
  EXPECT_EQ(apps_files(), installed_files("demo"));
  EXPECT_EQ((*setting_json("app.source.demo"))["version"], "1.0.0");
}

TEST_F(StoreTest, AnUninstallOfARecordWithADotKeyIsRefusedAndRemovesNothing) {
  login();
  publish(package("demo", "1.0.0"), "1.0.0");
  ASSERT_EQ(install()["ok"], true);
  for (const char* key : {".", ".."}) {
    // A hand-written record whose key is "." or "..". If it were used as a path it would name the
    // apps or cache folder itself.
    write_store_source_record(*store_, "evil", key, "1", "ab", "", "");
    EXPECT_EQ(uninstall("evil"),
              json({{"detail", "来源记录中的 app_key 非法，已拒绝操作（请检查本地数据）"},
                    {"ok", false}}));
  }
  // Demo's package and cache folder are untouched by both refusals.
  EXPECT_EQ(apps_files(), installed_files("demo"));
  EXPECT_EQ(running_version("demo"), "1.0.0");
}

// ---- installs cut off ----

// What an install cut off by the end of the process may leave, and what the next start makes of
// it: the previous package (its cache folder rebuilt by the loader), or nothing for a first
// install; a settled install (its source record written) keeps the new package.
TEST_F(StoreTest, RecoveryAtStartBringsBackTheLastSettledStateAndIsIdempotent) {
  const fs::path apps = root_ / "apps";
  const auto paths = store_package_paths(apps, kKey);
  // recover_interrupted_store_installs receives no host, so these bytes only have to differ from
  // one another, not be real packages.
  const std::string old_bytes = "old-package";
  const std::string new_bytes = "new-package";
  const std::string new_digest = vkp::sha256_hex(new_bytes);
  struct Case {
    std::string name;
    std::vector<std::pair<fs::path, std::string>> files;
    bool record_new;
    std::optional<std::string> final_after;  // none: no final file
    bool backup_names_final = false;         // the backup is a second name of the final file
  };
  // The pending mark holds the new package's digest and whether the install is an upgrade or a
  // first install.
  const std::string mark_upgrade = new_digest + " upgrade\n";
  const std::string mark_first = new_digest + " first\n";
  // The partial file of a download: a hidden name with a suffix after ".vkp.part-".
  const fs::path partial = apps / fmt::format(".{}.vkp.part-0011", kKey);
  // record_new decides each case. When the source record carries the new digest, the new package
  // is kept. Otherwise an upgrade falls back to the backup, and a first install leaves no package.
  const std::vector<Case> cases = {
      {"download only", {{paths.download_path, new_bytes}}, false, std::nullopt},
      {"partial download", {{partial, "x"}}, false, std::nullopt},
      {"upgrade committed, not settled",
       {{paths.final_path, new_bytes},
        {paths.backup_path, old_bytes},
        {paths.pending_path, mark_upgrade}},
       false,
       old_bytes},
      {"upgrade settled, backup not yet removed",
       {{paths.final_path, new_bytes},
        {paths.backup_path, old_bytes},
        {paths.pending_path, mark_upgrade}},
       true,
       new_bytes},
      {"backup alone", {{paths.backup_path, old_bytes}}, false, old_bytes},
      {"upgrade cut off between saving the backup and placing the download",
       {{paths.final_path, old_bytes},
        {paths.download_path, new_bytes},
        {paths.pending_path, mark_upgrade}},
       false,
       old_bytes,
       true},
      {"first install committed, not settled",
       {{paths.final_path, new_bytes},
        {paths.pending_path, mark_first},
        {apps / ".vkp-cache" / std::string(kKey) / "manifest.json", "{}"}},
       false,
       std::nullopt},
      {"first install settled",
       {{paths.final_path, new_bytes}, {paths.pending_path, mark_first}},
       true,
       new_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty apps folder.
    fs::remove_all(apps);
    fs::create_directories(apps);
    for (const auto& [path, bytes] : c.files) velkor::test::write_file(path, bytes);
    // A hard link makes the backup a second name of the final file. Recovery must keep those old
    // bytes under the final name, not delete both names.
    if (c.backup_names_final) fs::create_hard_link(paths.final_path, paths.backup_path);
    // Settled cases get a record with the new digest. The others have the record deleted, so one
    // left by an earlier case cannot count.
    if (c.record_new) {
      write_store_source_record(*store_, "demo", kKey, "2", new_digest, "", "");
    } else {
      delete_store_source_record(*store_, "demo");
    }
    // In every case, kKey is the one key reported as repaired.
    EXPECT_EQ(recover_interrupted_store_installs(apps, *store_),
              std::vector<std::string>{std::string(kKey)});
    const auto after = apps_files();
    std::set<std::string> expected;
    if (c.final_after) expected.insert(paths.final_path.filename().string());
    std::set<std::string> files;
    // Here the cache folder counts only through the manifest check below.
    for (const auto& f : after) {
      if (!f.starts_with(".vkp-cache")) files.insert(f);
    }
    EXPECT_EQ(files, expected);
    // A cache manifest may not remain once the final package is gone; the first install that was
    // cut off plants one to test this.
    EXPECT_FALSE(fs::exists(apps / ".vkp-cache" / std::string(kKey) / "manifest.json") &&
                 !c.final_after);
    if (c.final_after) {
      EXPECT_EQ(velkor::test::read_file(paths.final_path), *c.final_after);
    }
    // A second run finds nothing more to do.
    EXPECT_TRUE(recover_interrupted_store_installs(apps, *store_).empty());
    EXPECT_EQ(apps_files(), after);
  }
}

// What another process may leave as the mark of a cut-off install: it is no mark, start-up does
// not wait on it, and it is cleared away.
TEST_F(StoreTest, RecoveryDoesNotWaitOnAPlantedMark) {
  const fs::path apps = root_ / "apps";
  const auto paths = store_package_paths(apps, kKey);
  // Each kind of file the test support can plant is placed where the pending mark belongs.
  for (const auto& planted : velkor::test::planted_files()) {
    fs::remove_all(apps);
    fs::create_directories(apps);
    planted.plant(paths.pending_path);
    // A child bounded in memory and time: the recovery must neither fill the one nor use up the
    // other.
    EXPECT_TRUE(velkor::test::runs_within(std::size_t{64} << 20, [&] {
      ::alarm(30);
      const auto repaired = recover_interrupted_store_installs(apps, *store_);
      std::error_code ec;
      // symlink_status checks the planted entry itself, so a planted link counts as left behind
      // even when its target is gone.
      const bool mark_left = fs::exists(fs::symlink_status(paths.pending_path, ec));
      if (repaired == std::vector<std::string>{std::string(kKey)} && !mark_left) return true;
      std::fprintf(stderr, "%s: %zu repaired, mark left: %d\n", planted.label.c_str(),
                   repaired.size(), mark_left);
      return false;
    })) << planted.label;
  }
}

// Starts the apps of the apps folder as the app loading task does: settles cut-off store
// installs first, then installs and loads every package.
void start_packages(AppHost& host) {
  (void)recover_interrupted_store_installs(host.apps_dir(), host.store());
  std::error_code ec;
  // Recovery runs first, so only settled packages are loaded. The hidden partial files do not end
  // in ".vkp" and are never loaded.
  for (fs::directory_iterator it(host.apps_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".vkp") {
      auto loaded = install::install_and_load_package(host, it->path());
      EXPECT_TRUE(loaded) << loaded.error();
    }
  }
}

// The child side of CutOffAtEachStep: starts the parent's folder as a new run would, then
// upgrades to 2.0.0 and kills its own process at the step it was given.
TEST_F(StoreTest, CutOffChild) {
  // Skipped unless CutOffAtEachStep set the step variable for this process.
  if (env(kChildStepEnv).empty()) GTEST_SKIP() << "run by CutOffAtEachStep only";
  const int step = std::stoi(env(kChildStepEnv));
  std::error_code ec;
  // The child drops the fixture's own root and works in the parent's folder.
  fs::remove_all(root_, ec);
  root_ = env(kChildRootEnv);
  xdg_.set((root_ / "xdg").string());
  // The parent's database is reopened, so the child sees the records the parent wrote.
  store_ = *store::open_store(root_ / "db" / "velkor.db");
  host_ = make_host(std::chrono::seconds(5));
  client_ = make_client(env(kChildEndpointEnv), env(kChildPinEnv));
  start_packages(*host_);
  StoreInstallContext ctx = context();
  // The steps are compared by their order in InstallStep, 0 for kDownloaded through 7 for
  // kCleaned.
  ctx.at_step = [step](InstallStep at) {
    // SIGKILL ends the process with none of its own clean-up, the harshest end an install can
    // meet.
    if (static_cast<int>(at) == step) ::kill(::getpid(), SIGKILL);
  };
  const json reply = store_install(*client_, ctx, kKey);
  std::fprintf(stderr, "not cut off: %s\n", reply.dump().c_str());
  // Reaching this line means the step never came. Exit code 3 fails the parent's SIGKILL check.
  std::_Exit(3);  // never runs the fixture's clean-up on the parent's folder
}

TEST_F(StoreTest, CutOffAtEachStepTheNextStartIsConsistent) {
  login();
  publish(package("demo", "1.0.0"), "1.0.0");
  ASSERT_EQ(install()["ok"], true);
  const std::string newer = package("demo", "2.0.0");
  publish(newer, "2.0.0");
  // Every step from kDownloaded to kCleaned is cut off once, each time upgrading from 1.0.0 to
  // 2.0.0.
  for (int step = 0; step <= static_cast<int>(InstallStep::kCleaned); ++step) {
    SCOPED_TRACE("cut off at step " + std::to_string(step));
    // This run ends: the child is the next one.
    for (const auto& entry : host_->list_apps()) (void)unload_app(*host_, entry->name());
    // Once the source record is written (kRecorded, step 6, and later), the next start must keep
    // 2.0.0; at any earlier step it must come back to 1.0.0.
    const bool settled = step >= static_cast<int>(InstallStep::kRecorded);
    ScopedEnv child_step(kChildStepEnv, std::to_string(step));
    ScopedEnv child_root(kChildRootEnv, root_.string());
    ScopedEnv child_endpoint(kChildEndpointEnv, fake_.base_url());
    ScopedEnv child_pin(kChildPinEnv, fake_.root_der_base64());
    // The child re-executes this binary through /proc/self/exe, which exists on Linux.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=StoreTest.CutOffChild",
              static_cast<char*>(nullptr));
      // Exit code 127 marks a failed exec; it fails the check for SIGKILL.
      std::_Exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    // Non-blocking waitpid, polled for up to 60 s, so a stuck child fails the test instead of
    // hanging it.
    ASSERT_TRUE(eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                           std::chrono::seconds(60)));
    // The child must have died of the SIGKILL it sent itself at the step.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // The next start.
    host_ = make_host(std::chrono::seconds(5));
    start_packages(*host_);
    const std::string version = settled ? "2.0.0" : "1.0.0";
    EXPECT_EQ(running_version("demo"), version);
    // Exactly one app is loaded: the restore never leaves both versions running.
    EXPECT_EQ(host_->list_apps().size(), 1u);
    EXPECT_EQ(apps_files(), installed_files("demo"));
    EXPECT_EQ((*setting_json("app.source.demo"))["version"], version);
    // After the start, recovery finds nothing more to repair.
    EXPECT_TRUE(recover_interrupted_store_installs(root_ / "apps", *store_).empty());

    // Back to 1.0.0 for the next step.
    if (settled) {
      publish(package("demo", "1.0.0"), "1.0.0");
      ASSERT_EQ(install()["ok"], true);
      publish(newer, "2.0.0");
    }
  }
}

}  // namespace
}  // namespace velkor::cloud
