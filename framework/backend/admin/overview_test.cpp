// The overview's members from the registry, the bindings, the tools, the settings and the
// machine figures, over a real store and real files in a temporary folder.
#include "admin/overview.h"

#include <gtest/gtest.h>

#include <fstream>

#include "admin/api_reply.h"
#include "core/base64.h"
#include "host/app_entry.h"
#include "host/app_host_internal.h"
#include "os/system_info.h"
#include "store/settings.h"
#include "testing/admin_test_support.h"
#include "testing/files.h"

// The manifests below name only the fields each case is about; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velkor::admin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AdminFixture;

using velkor::test::write_file;

// `manifest` is passed to make_shared as an lvalue and is not moved, so `manifest.name` is still
// intact when it becomes the registry key.
std::shared_ptr<host::AppEntry> add_app(AdminFixture& f, manifest::ManifestFile manifest,
                                        bool developer, std::optional<fs::path> folder,
                                        host::AppStatus status) {
  auto entry =
      std::make_shared<host::AppEntry>(manifest, developer, std::move(folder), std::move(status));
  host::AppHostInternals::registry(*f.host).insert(manifest.name, entry);
  return entry;
}

// tool_json in the first test builds the same description, name and schema, plus the `registered`
// flag.
manifest::ToolDecl tool(std::string name) {
  return {name, "does " + name, json{{"type", "object"}}};
}

// Covers the four app states, three bots and every fake machine file, then compares each top-level
// member against a hand-built expectation.
TEST(Overview, EveryMemberFromItsSource) {
  AdminFixture f;
  test::TempDir machine;
  // Matches the expected figures: 123 busy ticks out of 1000 is cpu_percent 12.3, and the two
  // per-core lines go with cpu_cores 2.
  write_file(machine.path() / "stat", "cpu  123 0 0 877 0 0 0 0 0 0\ncpu0 1 0 0 1\ncpu1 1 0 0 1\n");
  // Matches mem_total 2000 * 1024 and mem_used (2000 - 500) * 1024 in the expectation.
  write_file(machine.path() / "meminfo", "MemTotal: 2000 kB\nMemAvailable: 500 kB\n");
  write_file(machine.path() / "self_stat", "1 (x) S 1 1 1 0 -1 0 0 0 0 0 5 5 0 0\n");
  // VmRSS of 10 kB appears as proc_mem 10 * 1024. With a single sample, proc_cpu is expected as
  // 0.0.
  write_file(machine.path() / "self_status", "VmRSS: 10 kB\n");
  write_file(machine.path() / "os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  os::SystemInfo system({.proc_stat = machine.path() / "stat",
                         .meminfo = machine.path() / "meminfo",
                         .self_stat = machine.path() / "self_stat",
                         .self_status = machine.path() / "self_status",
                         .os_release = machine.path() / "os-release",
                         .ticks_per_second = 100});
  // The fixture keeps only a pointer, so `system` must stay alive until the request below has been
  // answered.
  f.system_info = &system;

  f.bots->edit([](std::vector<BotConfig>& bots) {
    // b1's two group names give intents (1 << 25) | (1 << 26), and its last field appears as
    // sandbox true.
    bots.push_back({"b1", "s1", {"group_and_c2c", "interaction"}, true});
    // b2 pairs a known group with an unknown one, and its expected intents are 0, not the known
    // group's bit alone.
    bots.push_back({"b2", "s2", {"group_and_c2c", "no_such_group"}, false});
    bots.push_back({"b3", "s3", {}, false});
  });
  ASSERT_TRUE(store::set_setting(*f.store, "bot.profile.b1",
                                 R"({"username":"Echo","avatar":"https://a/1.png"})"));
  // A profile whose fields have the wrong types gives an empty nickname and avatar, like the
  // unparsable one for b3.
  ASSERT_TRUE(store::set_setting(*f.store, "bot.profile.b2", R"({"username":5,"avatar":null})"));
  ASSERT_TRUE(store::set_setting(*f.store, "bot.profile.b3", "not json"));

  const auto apps = f.dir.path() / "apps";
  const std::string png("\x89PNG\r\n", 6);
  // alpha: bound to b1 and b2, icon file too large, names from the store record.
  write_file(apps / "alpha" / "big.png", std::string(600 * 1024, 'p'));
  add_app(f,
          {.name = "alpha",
           .version = "1.0.0",
           .author = "A",
           .icon = "big.png",
           .tools = {tool("t1"), tool("shared")}},
          false, apps / "alpha", host::AppStatus::running());
  // The app's `bots` member keeps this order, b2 then b1, and is not sorted.
  f.host->bindings().set("alpha", {"b2", "b1"});
  // An empty meta description does not override: alpha's description comes from the source
  // record's summary, and its nickname from display_name.
  ASSERT_TRUE(store::set_setting(*f.store, "app.meta.alpha", R"({"description":""})"));
  ASSERT_TRUE(store::set_setting(
      *f.store, "app.source.alpha",
      R"({"summary":"from the store","origin":"store","app_key":"k1","display_name":"Alpha"})"));
  // beta: failed, no binding, the metadata's icon wins over its file.
  write_file(apps / "beta" / "icon.png", png);
  add_app(f,
          {.name = "beta",
           .version = "2",
           .description = "manifest text",
           .icon = "icon.png",
           .tools = {tool("shared")}},
          false, apps / "beta", host::AppStatus::failed("初始化失败"));
  // The metadata's icon, nickname, usage_md and description all win over beta's manifest and its
  // icon file.
  ASSERT_TRUE(store::set_setting(
      *f.store, "app.meta.beta",
      R"({"icon":"data:image/png;base64,AA==","nickname":"Bee","usage_md":"# use","description":"meta text"})"));
  // gamma: a disabled developer app with an empty binding, its icon file and a settings page.
  write_file(apps / "gamma" / "img" / "g.SVG", "<svg/>");
  // gamma's settings page exists in its folder, so has_settings_ui is true. delta names one but
  // has no folder, so its value is false.
  write_file(apps / "gamma" / "ui" / "index.html", "<html></html>");
  add_app(f, {.name = "gamma", .icon = "img/g.SVG", .settings_ui = "ui/index.html"}, true,
          apps / "gamma", host::AppStatus::disabled());
  f.host->bindings().set("gamma", {});
  // A non-string summary gives gamma an empty description, and its origin stays "local".
  ASSERT_TRUE(store::set_setting(*f.store, "app.source.gamma", R"({"summary":7})"));
  // delta: stopped, no folder.
  add_app(f, {.name = "delta", .settings_ui = "ui.html"}, false, std::nullopt,
          host::AppStatus::stopped());
  // b3's app list shows the binding rule: alpha, bound only to b1 and b2, is missing; delta is
  // present; beta, which has no binding, and gamma, which has an empty one, appear under every
  // bot. Their own `bots` member stays empty.
  f.host->bindings().set("delta", {"b3"});

  // The registry holds `shared` under beta, so beta's `shared` is reported registered and alpha's
  // copy of it is not.
  ASSERT_FALSE(host::AppHostInternals::tools(*f.host).try_register("shared", {"beta", "", ""}));
  ASSERT_FALSE(host::AppHostInternals::tools(*f.host).try_register("t1", {"alpha", "", ""}));

  // Two packages the start-up load refused.
  f.package_refusals->replace(
      {{"stranger.vkp", "验签/解包失败: 签名者密钥不在信任库: k9",
        install::RefusalKind::kUntrustedSigner},
       {"twin.vkp", "声明的应用 \"alpha\" 已从 x 加载，未覆盖", install::RefusalKind::kNameTaken}});

  const auto answer = f.request("GET", "/api/overview");
  ASSERT_TRUE(answer) << answer.error();
  // Compact, with the keys in byte order at every depth.
  EXPECT_EQ(write_json(json::parse(*answer)), *answer);
  auto overview = json::parse(*answer);
  // Uptime changes from run to run, so it is only checked to be non-negative and then removed
  // before the comparison.
  EXPECT_GE(overview["uptime_ms"].get<std::int64_t>(), 0);
  overview.erase("uptime_ms");

  auto tool_json = [](std::string name, bool registered) {
    return json{{"description", "does " + name},
                {"name", name},
                {"parameters", {{"type", "object"}}},
                {"registered", registered}};
  };
  // Apps are expected in name order, with delta before gamma, even though gamma was added first.
  const json expected = {
      {"apps",
       {
           {{"author", "A"},
            {"bots", {"b2", "b1"}},
            {"description", "from the store"},
            {"detail", ""},
            {"has_settings_ui", false},
            {"icon", ""},
            {"is_dev", false},
            {"name", "alpha"},
            {"nickname", "Alpha"},
            {"origin", "store"},
            {"state", "running"},
            {"store_app_key", "k1"},
            {"tools", {tool_json("t1", true), tool_json("shared", false)}},
            {"usage_md", ""},
            {"version", "1.0.0"}},
           {{"author", ""},
            {"bots", json::array()},
            {"description", "meta text"},
            {"detail", "初始化失败"},
            {"has_settings_ui", false},
            {"icon", "data:image/png;base64,AA=="},
            {"is_dev", false},
            {"name", "beta"},
            {"nickname", "Bee"},
            {"origin", "local"},
            {"state", "failed"},
            {"store_app_key", ""},
            {"tools", {tool_json("shared", true)}},
            {"usage_md", "# use"},
            {"version", "2"}},
           {{"author", ""},
            {"bots", {"b3"}},
            {"description", ""},
            {"detail", ""},
            {"has_settings_ui", false},
            {"icon", ""},
            {"is_dev", false},
            {"name", "delta"},
            {"nickname", ""},
            {"origin", "local"},
            {"state", "stopped"},
            {"store_app_key", ""},
            {"tools", json::array()},
            {"usage_md", ""},
            {"version", ""}},
           {{"author", ""},
            {"bots", json::array()},
            {"description", ""},
            {"detail", ""},
            {"has_settings_ui", true},
            {"icon", "data:image/svg+xml;base64," + core::base64_encode("<svg/>")},
            {"is_dev", true},
            {"name", "gamma"},
            {"nickname", ""},
            {"origin", "local"},
            {"state", "disabled"},
            {"store_app_key", ""},
            {"tools", json::array()},
            {"usage_md", ""},
            {"version", ""}},
       }},
      {"apps_dir", apps.string()},
      {"bots",
       {
           {{"apps", {"alpha", "beta", "gamma"}},
            {"avatar", "https://a/1.png"},
            {"bot_id", "b1"},
            {"detail", ""},
            {"intents", (1 << 25) | (1 << 26)},
            {"nickname", "Echo"},
            {"sandbox", true},
            {"state", "stopped"}},
           {{"apps", {"alpha", "beta", "gamma"}},
            {"avatar", ""},
            {"bot_id", "b2"},
            {"detail", ""},
            {"intents", 0},
            {"nickname", ""},
            {"sandbox", false},
            {"state", "stopped"}},
           {{"apps", {"beta", "delta", "gamma"}},
            {"avatar", ""},
            {"bot_id", "b3"},
            {"detail", ""},
            {"intents", 0},
            {"nickname", ""},
            {"sandbox", false},
            {"state", "stopped"}},
       }},
      {"dev_dir", (f.dir.path() / "dev").string()},
      {"dev_mode", false},
      {"framework_version", "1.0.4"},
      {"program_dir", f.dir.path().string()},
      {"refused_packages",
       {{{"file", "stranger.vkp"},
         {"kind", "untrusted_signer"},
         {"reason", "验签/解包失败: 签名者密钥不在信任库: k9"}},
        {{"file", "twin.vkp"},
         {"kind", "name_taken"},
         {"reason", "声明的应用 \"alpha\" 已从 x 加载，未覆盖"}}}},
      {"sys",
       {{"cpu_cores", 2},
        {"cpu_percent", 12.3},
        {"mem_total", 2000 * 1024},
        {"mem_used", 1500 * 1024},
        {"os", "Debian GNU/Linux 12 (bookworm)"},
        {"proc_cpu", 0.0},
        {"proc_mem", 10 * 1024}}},
      {"trust_dir", (f.dir.path() / "trust").string()},
  };
  // Comparing key by key makes a failure name the member that differs. The size check then catches
  // members the expectation lacks.
  for (const auto& [key, value] : expected.items()) {
    EXPECT_EQ(overview[key], value) << key;
  }
  EXPECT_EQ(overview.size(), expected.size());
}

TEST(Overview, MachinePercentagesAreRoundedToOneDecimalAndNullWhenNotFinite) {
  os::SystemFigures figures;
  // 12.25 is exact in binary, so it is a true tie and shows rounding half away from zero up to
  // 12.3. 99.94 rounds down to 99.9.
  figures.cpu_percent = 12.25;
  figures.proc_cpu = 99.94;
  EXPECT_EQ(system_figures_json(figures)["cpu_percent"], 12.3);
  EXPECT_EQ(system_figures_json(figures)["proc_cpu"], 99.9);
  figures.cpu_percent = std::nan("");
  figures.proc_cpu = std::numeric_limits<double>::infinity();
  // A default SystemFigures writes zeros and an empty os. The NaN and the infinity both come out
  // as null.
  EXPECT_EQ(write_json(system_figures_json(figures)),
            R"({"cpu_cores":0,"cpu_percent":null,"mem_total":0,"mem_used":0,"os":"",)"
            R"("proc_cpu":null,"proc_mem":0})");
}

// With no bots and no apps registered, both lists are empty arrays rather than missing or null.
TEST(Overview, NothingConfiguredGivesEmptyLists) {
  AdminFixture f;
  const auto overview = json::parse(f.request("GET", "/api/overview").value());
  EXPECT_EQ(overview["apps"], json::array());
  EXPECT_EQ(overview["bots"], json::array());
}

}  // namespace
}  // namespace velkor::admin
