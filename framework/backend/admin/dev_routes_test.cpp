// The developer-mode routes through the router: real folders in a temporary root, real test app
// libraries loaded by the host, packages signed with a developer key made on first use and
// verified against the trust store, and store faults injected with triggers.
#include "admin/dev_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "admin/app_routes.h"
#include "core/base64.h"
#include "host/app_entry.h"
#include "host/apps.h"
#include "host/loader.h"
#include "host/settings_ui.h"
#include "install/install.h"
#include "os/shared_library.h"
#include "store/settings.h"
#include "testing/admin_test_support.h"
#include "testing/contender.h"
#include "testing/host_test_support.h"
#include "testing/scoped.h"
#include "testing/store_test_support.h"
#include "vkp/trust.h"
#include "vkp/unpack.h"

namespace velkor::admin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AdminFixture;
using test::read_file;
using test::test_app_library;
using test::write_file;

// Whether the library at `path` is still mapped: the file itself, or the copy a developer app
// is loaded from.
bool library_mapped(const fs::path& path) { return os::library_resident(path.string()); }

// The removal test derives trash folder names from this value, for example demo-1700000000 for the
// first removal. The fixture clock is set in milliseconds, so one second later is (kNowSeconds +
// 1) * 1000, and that gives demo-1700000001.
constexpr std::int64_t kNowSeconds = 1'700'000'000;  // the fixture clock's start
// This is the exact text of a successful metadata reply. nlohmann::json keeps object keys sorted
// by default, so "detail" comes before "ok", and a plain string comparison with the route's dump
// holds.
const std::string kSaved = R"({"detail":"已保存","ok":true})";

// The first bytes of images of each type, as holds_icon_image looks for them.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);
// The length is given explicitly because the bytes include NULs; built from the literal alone, the
// string would end at the first byte and be empty.
const std::string kIco("\0\0\1\0", 4);
// resize pads with 'w' up to exactly `size` bytes after the leading marks. A size below the prefix
// length truncates the marks instead. The metadata refusal test uses this to build an icon of
// exactly host::kMaxIconBytes.
std::string webp_of_size(std::size_t size) {
  std::string bytes = "RIFF----WEBP";
  bytes.resize(size, 'w');
  return bytes;
}

// This builds the reply text of a refused route. With keys sorted, {"detail": d, "ok": false}
// dumps the same way as the route's own reply, so tests compare whole strings.
std::string refusal(std::string_view detail) {
  return json{{"detail", detail}, {"ok", false}}.dump();
}

// Each test gets a fresh temporary root with developer mode on and the apps, dev and trust folders
// present. The destructor body runs before the member `f` is destroyed, so every app still listed
// is unloaded while the host is alive.
class DevRoutesTest : public ::testing::Test {
 protected:
  // The flag is set before any request is made, so every developer route sees the mode on. The
  // separate DevModeSwitch test is the one place the mode starts off.
  DevRoutesTest() {
    f.dev_mode = true;
    // apps receives packages, the .vkp-cache and .trash; dev holds the unpacked apps; trust is the
    // trust store the pack route adds the developer key to, and it is later read by
    // vkp::load_trust_store.
    for (const char* sub : {"apps", "dev", "trust"}) fs::create_directories(f.dir.path() / sub);
  }
  ~DevRoutesTest() override {
    // The result is discarded, so an app that is already stopped or refuses to unload cannot fail
    // the teardown.
    for (const auto& entry : f.host->list_apps()) (void)host::unload_app(*f.host, entry->name());
  }

  fs::path root() const { return f.dir.path(); }
  fs::path dev() const { return root() / "dev"; }
  fs::path apps() const { return root() / "apps"; }
  fs::path trust() const { return root() / "trust"; }

  // <dev>/<name> holding the test app `variant` as app.<name>.velkor.so and a manifest naming
  // that library, with `extra` members (",\"k\": v" text) added.
  fs::path make_dev_app(const std::string& name, std::string_view extra = "",
                        std::string_view variant = "echo") {
    const fs::path folder = dev() / name;
    fs::create_directories(folder);
    // copy_file with default options refuses an existing target and throws. Re-creating an app of
    // the same name therefore needs the old folder gone first, which is why the removal tests only
    // recreate "demo" after it was moved or deleted.
    fs::copy_file(test_app_library(variant), folder / ("app." + name + ".velkor.so"));
    // With name "demo" and extra `, "author": "old"`, this writes {"name": "demo", "version":
    // "1.2.0", "entry": ["./app.demo.velkor.so"], "subscribe": [], "author": "old"}. The doubled
    // braces are literal braces in fmt.
    write_file(
        folder / "manifest.json",
        fmt::format(R"({{"name": "{0}", "version": "1.2.0", "entry": ["./app.{0}.velkor.so"],)"
                    R"( "subscribe": []{1}}})",
                    name, extra));
    return folder;
  }
  void load(const std::string& name) {
    // The load goes straight through the host, not a route, so no audit entry is recorded by it.
    // Audit checks in the tests therefore see only the routes' entries.
    auto loaded = host::load_app(*f.host, dev() / name);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(f.host->find_app(name)->status(), host::AppStatus::running());
  }

  // The reply of a request that must not fail as a command.
  std::string post(const std::string& path, const std::string& body) {
    // A command error fails the expectation but the test goes on: the empty reply then fails the
    // caller's comparison too, so each bad request is reported twice rather than stopping the
    // test.
    auto answer = f.request("POST", path, body);
    EXPECT_TRUE(answer) << answer.error();
    return answer.value_or("");
  }
  std::vector<host::AuditEntry> audits(std::string_view action) const {
    // The snapshot order is kept, so tests can check the order and the actor of each matching
    // entry.
    std::vector<host::AuditEntry> out;
    for (auto& entry : f.audit->snapshot()) {
      if (entry.action == action) out.push_back(entry);
    }
    return out;
  }
  // The entries of the developer routes and the icon upload, oldest first.
  std::vector<host::AuditEntry> dev_audits() const {
    std::vector<host::AuditEntry> out;
    for (auto& entry : f.audit->snapshot()) {
      if (entry.action.starts_with("app.dev.")) out.push_back(entry);
    }
    return out;
  }
  std::optional<std::string> setting(const std::string& key) {
    // An absent key comes back as std::nullopt, which is how the tests check that a deletion or a
    // rollback removed the setting.
    return store::get_setting(*f.store, key);
  }
  // Makes every write or deletion of the settings whose key is LIKE `pattern` fail.
  void refuse_settings(std::string_view pattern) {
    // RAISE(ABORT, 'disk full') aborts the statement with that message. The store reports it as
    // "存储错误: disk full", and the routes turn that into "保存失败: 存储错误: disk full".
    const std::string fail = "BEGIN SELECT RAISE(ABORT, 'disk full'); END;";
    // There are three triggers, one each for insert, update and delete. Insert and update test
    // NEW.key, while delete must test OLD.key because a deleted row has no NEW. With "app.meta.%"
    // every key starting app.meta. is refused.
    test::raw_exec(root() / "velkor.db",
                   fmt::format("CREATE TRIGGER refuse_insert BEFORE INSERT ON framework_config "
                               "WHEN NEW.key LIKE '{0}' {1}"
                               "CREATE TRIGGER refuse_update BEFORE UPDATE ON framework_config "
                               "WHEN NEW.key LIKE '{0}' {1}"
                               "CREATE TRIGGER refuse_delete BEFORE DELETE ON framework_config "
                               "WHEN OLD.key LIKE '{0}' {1}",
                               pattern, fail));
  }
  // Every path below the root with its size (folders as -1), the database files left out.
  std::set<std::pair<std::string, std::intmax_t>> tree() const {
    std::set<std::pair<std::string, std::intmax_t>> out;
    // The default options do not descend into directory symlinks. A linked folder is therefore
    // listed once as an entry, and its target is not walked twice.
    for (const auto& e : fs::recursive_directory_iterator(root())) {
      const std::string rel = fs::relative(e.path(), root()).string();
      // This is a prefix match, so any file whose name begins with velkor.db is skipped as well.
      // The store may change such files during a request that changes nothing else.
      if (rel.starts_with("velkor.db")) continue;
      // is_regular_file and file_size follow a link, so a link to a file shows its target's size.
      // Folders, dangling links and pipes are recorded as -1.
      out.emplace(rel, e.is_regular_file() ? static_cast<std::intmax_t>(e.file_size()) : -1);
    }
    return out;
  }
  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> out;
    // Only the folder's own entries are listed, not those below it. Sorting them makes the
    // comparisons independent of directory order.
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::ranges::sort(out);
    return out;
  }

  AdminFixture f;
};

// This test uses its own fixture, so developer mode stays off until the flag is flipped below.
TEST(DevModeSwitch, SavesThePendingModeWhileTheRunningOneKeepsRefusing) {
  AdminFixture f;  // started with developer mode off
  fs::create_directories(f.dir.path() / "dev" / "demo");
  // dev_mode_active stays false while dev_mode_pending becomes true. The saved setting never
  // changes the mode the fixture started with.
  EXPECT_EQ(f.request("POST", "/api/config/dev-mode", R"({"enabled":true})"),
            R"({"detail":"开发者模式已开启（重启框架后生效）","dev_mode_active":false,)"
            R"("dev_mode_pending":true,"ok":true})");
  EXPECT_EQ(store::get_setting(*f.store, "fw.dev_mode"), "1");

  // The listing's refusal is a command error, while meta, pack and remove answer ok false. The two
  // shapes are checked separately.
  EXPECT_EQ(f.request("GET", "/api/apps/dev/list"), std::unexpected(std::string(kDevModeOff)));
  for (const char* path : {"/api/apps/dev/meta", "/api/apps/dev/pack", "/api/apps/dev/remove"}) {
    EXPECT_EQ(f.request("POST", path, R"({"name":"demo","author":"x"})"), refusal(kDevModeOff))
        << path;
  }
  // A non-empty icon_data_b64 sends the request through the icon step first, whose failures are
  // command errors. So here the mode refusal comes as an unexpected value.
  EXPECT_EQ(f.request("POST", "/api/apps/dev/meta", R"({"name":"demo","icon_data_b64":"AAAA"})"),
            std::unexpected(std::string(kDevModeOff)));
  EXPECT_FALSE(fs::exists(f.dir.path() / "dev" / "demo" / "manifest.json"));

  f.dev_mode = true;  // as after a restart
  // The body is an array, and the reply shows it read as a request to turn the mode off.
  EXPECT_EQ(f.request("POST", "/api/config/dev-mode", R"([false])"),
            R"({"detail":"开发者模式已关闭（重启框架后生效）","dev_mode_active":true,)"
            R"("dev_mode_pending":false,"ok":true})");
  EXPECT_EQ(store::get_setting(*f.store, "fw.dev_mode"), "0");

  std::vector<std::string> details;
  // Every entry must be a config.dev_mode record: the two switches are the only audited actions in
  // this test.
  for (const auto& e : f.audit->snapshot()) {
    EXPECT_EQ(e.action, "config.dev_mode");
    EXPECT_EQ(e.actor, "console");
    EXPECT_EQ(e.target, "fw");
    details.push_back(e.detail);
  }
  EXPECT_EQ(details, (std::vector<std::string>{"开发者模式已开启（重启框架后生效）",
                                               "开发者模式已关闭（重启框架后生效）"}));

  // A failed write is reported, and neither the setting nor the audit changes.
  test::raw_exec(f.dir.path() / "velkor.db",
                 "CREATE TRIGGER refuse BEFORE INSERT ON framework_config BEGIN "
                 "SELECT RAISE(ABORT, 'disk full'); END;");
  EXPECT_EQ(f.request("POST", "/api/config/dev-mode", R"({"enabled":true})"),
            refusal("保存失败: 存储错误: disk full"));
  EXPECT_EQ(store::get_setting(*f.store, "fw.dev_mode"), "0");
  EXPECT_EQ(f.audit->snapshot().size(), 2u);
}

TEST_F(DevRoutesTest, ListsEveryFolderWithItsManifestIconLibraryAndState) {
  // A missing developer folder lists nothing and is not an error; the next request shows an empty
  // one answers the same.
  fs::remove_all(dev());
  EXPECT_EQ(f.request("GET", "/api/apps/dev/list"),
            json({{"apps", json::array()}, {"dev_dir", dev().string()}}).dump());
  fs::create_directories(dev());
  EXPECT_EQ(f.request("GET", "/api/apps/dev/list"),
            json({{"apps", json::array()}, {"dev_dir", dev().string()}}).dump());

  // The listing inlines an icon of exactly kMaxIconBytes even though its bytes are not an image:
  // no content check is applied here.
  const std::string icon(host::kMaxIconBytes, 'i');  // exactly the limit: shown
  make_dev_app("zeta", R"(, "author": "A", "description": "D", "icon": "./icon.png")");
  write_file(dev() / "zeta" / "icon.png", icon);
  load("zeta");
  fs::create_directories(dev() / "bare");
  make_dev_app("big", R"(, "icon": "big.png")");
  // One byte over the limit makes the listing show an empty icon rather than refuse the app.
  write_file(dev() / "big" / "big.png", icon + "i");  // one byte over: no icon
  make_dev_app("ico", R"(, "icon": "pic.ICO")");
  write_file(dev() / "ico" / "pic.ICO", "ico");
  // The library is deleted right after, so "Upper" is listed with has_dll false. It sorts first
  // because 'U' is a smaller byte than any lower-case letter.
  make_dev_app("Upper");
  fs::remove(dev() / "Upper" / "app.Upper.velkor.so");
  write_file(root() / "elsewhere" / "manifest.json", R"({"name": "linked"})");
  // The link is followed, so "linked" is listed with the manifest of the folder it points to.
  fs::create_directory_symlink(root() / "elsewhere", dev() / "linked");
  write_file(dev() / "notes.txt", "not an app");
  // Neither the file nor a link to a file is a folder, so neither appears in the list.
  fs::create_symlink(dev() / "notes.txt", dev() / "file-link");
  // This name is not UTF-8, so it is skipped rather than put into the JSON reply.
  fs::create_directories(dev() / "bad\xff");

  const auto answer = f.request("GET", "/api/apps/dev/list");
  ASSERT_TRUE(answer) << answer.error();
  const json listed = json::parse(*answer);
  EXPECT_EQ(listed["dev_dir"], dev().string());
  std::vector<std::string> names;
  for (const auto& item : listed["apps"]) names.push_back(item["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Upper", "bare", "big", "ico", "linked", "zeta"}));

  const json& apps_list = listed["apps"];
  // Index 5 is "zeta" in the byte order checked above; it is the only loaded app, hence "running".
  EXPECT_EQ(apps_list[5], (json{{"author", "A"},
                                {"description", "D"},
                                {"dll", "app.zeta.velkor.so"},
                                {"has_dll", true},
                                {"has_manifest", true},
                                {"icon", "data:image/png;base64," + core::base64_encode(icon)},
                                {"is_dev", true},
                                {"name", "zeta"},
                                {"state", "running"},
                                {"version", "1.2.0"}}));
  // A bare folder gets defaults: the library name is derived from the folder name, the texts are
  // empty and state is null because the host never loaded it.
  EXPECT_EQ(apps_list[1], (json{{"author", ""},
                                {"description", ""},
                                {"dll", "app.bare.velkor.so"},
                                {"has_dll", false},
                                {"has_manifest", false},
                                {"icon", ""},
                                {"is_dev", true},
                                {"name", "bare"},
                                {"state", nullptr},
                                {"version", ""}}));
  EXPECT_EQ(apps_list[0]["has_dll"], false);
  EXPECT_EQ(apps_list[2]["icon"], "");
  // The ICO icon of "ico" is listed with an image/png data URL, and its three bytes are taken as
  // they are.
  EXPECT_EQ(apps_list[3]["icon"], "data:image/png;base64," + core::base64_encode("ico"));
  EXPECT_EQ(apps_list[4]["has_manifest"], true);

  // The state follows the host: an unloaded app is "stopped".
  ASSERT_TRUE(host::unload_app(*f.host, "zeta"));
  EXPECT_EQ(json::parse(*f.request("GET", "/api/apps/dev/list"))["apps"][5]["state"], "stopped");
}

TEST_F(DevRoutesTest, MetadataGoesToTheManifestTheLoadedAppAndTheNickname) {
  const fs::path folder = make_dev_app("demo", R"(, "author": "old", "zzz_custom": 1)");
  load("demo");
  // The existing setting carries another member, usage_md. The merge below must keep it and
  // replace only nickname.
  ASSERT_TRUE(store::set_setting(*f.store, "app.meta.demo", R"({"nickname":"旧","usage_md":"u"})"));
  // The upper-case extension is lowered, so the copy lands as icon.ico and the manifest names
  // ./icon.ico.
  write_file(root() / "pick" / "Logo.ICO", kIco + "ico-bytes");
  // The icon is replaced by a rename, never written through what is there now.
  write_file(root() / "outside.txt", "keep");
  fs::create_symlink(root() / "outside.txt", folder / "icon.ico");

  const json body = {{"name", "demo"},
                     {"author", ""},  // present, so written
                     {"description", "新描述"},
                     {"nickname", "小助手"},
                     {"icon_path", (root() / "pick" / "Logo.ICO").string()}};
  EXPECT_EQ(post("/api/apps/dev/meta", body.dump()), kSaved);

  const json expected = {{"author", ""},
                         {"description", "新描述"},
                         {"entry", {"./app.demo.velkor.so"}},
                         {"icon", "./icon.ico"},
                         {"name", "demo"},
                         {"nickname", "小助手"},
                         {"subscribe", json::array()},
                         {"version", "1.2.0"},
                         {"zzz_custom", 1}};
  // The manifest is rewritten with keys sorted and indented by 2. The unknown member zzz_custom
  // survives, and nickname is written into the manifest as well as the setting.
  EXPECT_EQ(read_file(folder / "manifest.json"), expected.dump(2));
  EXPECT_EQ(read_file(folder / "icon.ico"), kIco + "ico-bytes");
  EXPECT_FALSE(fs::is_symlink(folder / "icon.ico"));
  EXPECT_EQ(read_file(root() / "outside.txt"), "keep");
  // Only the three expected names remain, so the atomic copy left no temporary file in the folder.
  EXPECT_EQ(names_in(folder),
            (std::vector<std::string>{"app.demo.velkor.so", "icon.ico", "manifest.json"}));

  const auto loaded = f.host->find_app("demo")->manifest();
  EXPECT_EQ(loaded.author, "");
  EXPECT_EQ(loaded.description, "新描述");
  EXPECT_EQ(loaded.icon, "./icon.ico");
  EXPECT_EQ(setting("app.meta.demo"), R"({"nickname":"小助手","usage_md":"u"})");

  const auto recorded = audits("app.dev.meta");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].actor, "host");
  EXPECT_EQ(recorded[1].actor, "console");
  for (const auto& e : recorded) {
    EXPECT_EQ(e.target, "demo");
    EXPECT_EQ(e.detail, "开发中应用元数据已更新");
  }

  // A folder without a manifest gets the default one first; a nickname alone starts the setting.
  fs::create_directories(dev() / "fresh");
  // "app" is accepted in place of "name". The folder has no manifest, so a default one is made
  // first, with version 0.1.0-dev.
  EXPECT_EQ(post("/api/apps/dev/meta", R"({"app":"fresh","nickname":"N"})"), kSaved);
  const json fresh = json::parse(read_file(dev() / "fresh" / "manifest.json"));
  EXPECT_EQ(fresh["name"], "fresh");
  EXPECT_EQ(fresh["version"], "0.1.0-dev");
  EXPECT_EQ(fresh["nickname"], "N");
  EXPECT_EQ(setting("app.meta.fresh"), R"({"nickname":"N"})");
}

TEST_F(DevRoutesTest, MetadataRefusalsChangeNothing) {
  const fs::path folder = make_dev_app("demo");
  load("demo");
  write_file(dev() / "arr" / "manifest.json", "[1]");
  const fs::path pick = root() / "pick";
  write_file(pick / "logo.bmp", "bmp");
  write_file(pick / "dev_key.json", "{}");
  write_file(pick / "logo", "png");
  write_file(pick / "huge.png", std::string(host::kMaxIconBytes + 1, 'x'));
  fs::create_directories(pick / "folder.png");
  // A named pipe exists but is not a regular file, so it is reported as missing, the same as the
  // folder named folder.png.
  ASSERT_EQ(::mkfifo((pick / "pipe.png").c_str(), 0600), 0);
  // The developer's signing key, and icons that would carry it (or any file) into the app.
  const std::string key = R"({"key_id":"k1","seed":"c2VjcmV0LXNlZWQ="})";
  // This file sits in the trust folder; linked.png points at it, and key.png and key.svg carry its
  // bytes.
  write_file(trust() / "dev_key.json", key);
  fs::create_symlink(trust() / "dev_key.json", pick / "linked.png");
  write_file(pick / "real.png", kPng + "png");
  fs::create_symlink(pick / "real.png", pick / "link-to-real.png");
  write_file(pick / "key.png", key);
  write_file(pick / "key.svg", key);
  // The file holds PNG bytes but is named .gif: the content must match the type taken from the
  // name.
  write_file(pick / "png-as.gif", kPng + "png");
  const std::string formats = "（仅支持 png、jpg、jpeg、gif、svg、ico、webp）";

  struct Case {
    std::string name;
    std::string icon_path;
    std::string detail;
  };
  // Each case is sent with author and nickname, so a refusal that came after any write would show
  // in the tree, the loaded manifest or the setting.
  const Case cases[] = {
      {"ghost", "", fmt::format("开发中应用 ghost 不存在（{} 下无此目录）", dev().string())},
      {"demo", (pick / "missing.png").string(),
       "图标文件不存在: " + (pick / "missing.png").string()},
      {"demo", (pick / "folder.png").string(), "图标文件不存在: " + (pick / "folder.png").string()},
      {"demo", (pick / "pipe.png").string(), "图标文件不存在: " + (pick / "pipe.png").string()},
      {"demo", (pick / "logo.bmp").string(), "图标格式不支持: \"bmp\"" + formats},
      {"demo", (pick / "dev_key.json").string(), "图标格式不支持: \"json\"" + formats},
      {"demo", (pick / "logo").string(), "图标格式不支持: \"\"" + formats},
      {"demo", (pick / "huge.png").string(), "图标超过 512KB 上限"},
      {"demo", (pick / "linked.png").string(),
       "图标文件不能是符号链接: " + (pick / "linked.png").string()},
      {"demo", (pick / "link-to-real.png").string(),
       "图标文件不能是符号链接: " + (pick / "link-to-real.png").string()},
      {"demo", (pick / "key.png").string(),
       "图标内容不是 png 图像: " + (pick / "key.png").string()},
      {"demo", (pick / "key.svg").string(),
       "图标内容不是 svg 图像: " + (pick / "key.svg").string()},
      {"demo", (pick / "png-as.gif").string(),
       "图标内容不是 gif 图像: " + (pick / "png-as.gif").string()},
      {"arr", "", "清单解析失败: 顶层须为 JSON 对象，实为 array"},
  };
  // One snapshot covers all cases. No refusal may add, remove or resize a file, and the checks
  // after the loop also show no nickname setting and no audit entry.
  const auto before = tree();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.icon_path);
    json body = {{"name", c.name}, {"author", "new"}, {"nickname", "nick"}};
    if (!c.icon_path.empty()) body["icon_path"] = c.icon_path;
    EXPECT_EQ(post("/api/apps/dev/meta", body.dump()), refusal(c.detail));
  }
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(f.host->find_app("demo")->manifest().author, "");
  EXPECT_EQ(setting("app.meta.demo"), std::nullopt);
  EXPECT_EQ(setting("app.meta.arr"), std::nullopt);
  EXPECT_TRUE(audits("app.dev.meta").empty());

  // A blank path is no path; an icon of exactly the limit is taken.
  EXPECT_EQ(post("/api/apps/dev/meta", R"({"name":"demo","icon_path":" \t"})"), kSaved);
  EXPECT_FALSE(fs::exists(folder / "icon.png"));
  write_file(pick / "full.webp", webp_of_size(host::kMaxIconBytes));
  // An icon of exactly the limit that begins like a webp is accepted and copied whole.
  EXPECT_EQ(post("/api/apps/dev/meta",
                 json{{"name", "demo"}, {"icon_path", (pick / "full.webp").string()}}.dump()),
            kSaved);
  EXPECT_EQ(fs::file_size(folder / "icon.webp"), host::kMaxIconBytes);
}

TEST_F(DevRoutesTest, AFailedNicknameWriteLeavesFolderAndLoadedAppAsTheyWere) {
  const fs::path folder = make_dev_app("demo", R"(, "author": "old")");
  load("demo");
  write_file(root() / "pick" / "logo.png", kPng + "png");
  // Only writes to app.meta.% keys fail, so the nickname write is the step that refuses.
  refuse_settings("app.meta.%");
  const std::string manifest_before = read_file(folder / "manifest.json");

  const json body = {{"name", "demo"},
                     {"author", "new"},
                     {"nickname", "nick"},
                     {"icon_path", (root() / "pick" / "logo.png").string()}};
  // The nickname is saved before the icon copy and the manifest write. Its failure stops the
  // request with neither done, and the loaded app keeps author "old".
  EXPECT_EQ(post("/api/apps/dev/meta", body.dump()), refusal("保存失败: 存储错误: disk full"));
  EXPECT_EQ(read_file(folder / "manifest.json"), manifest_before);
  EXPECT_FALSE(fs::exists(folder / "icon.png"));
  EXPECT_EQ(f.host->find_app("demo")->manifest().author, "old");
  EXPECT_TRUE(audits("app.dev.meta").empty());

  // Without a nickname nothing is written to the store, and the rest goes through.
  EXPECT_EQ(post("/api/apps/dev/meta", R"({"name":"demo","author":"new"})"), kSaved);
  EXPECT_EQ(f.host->find_app("demo")->manifest().author, "new");
}

// The nickname is saved first; when the icon cannot be copied it is put back as it was.
TEST_F(DevRoutesTest, AFailedIconCopyPutsTheNicknameBack) {
  const fs::path folder = make_dev_app("demo", R"(, "author": "old")");
  load("demo");
  write_file(root() / "pick" / "logo.png", kPng + "png");
  // A non-empty folder occupies icon.png, so renaming the copied icon over it fails after the
  // nickname was already saved.
  fs::create_directories(folder / "icon.png" / "in-the-way");  // the copy cannot replace it
  const std::string manifest_before = read_file(folder / "manifest.json");
  const json body = {{"name", "demo"},
                     {"author", "new"},
                     {"nickname", "new nick"},
                     {"icon_path", (root() / "pick" / "logo.png").string()}};
  // In the first round there is no setting, so the rollback must delete the new one. In the second
  // round there is a prior value, so the rollback must restore it exactly, including the member x.
  for (const std::optional<std::string>& before :
       {std::optional<std::string>(), std::optional<std::string>(R"({"nickname":"旧","x":1})")}) {
    SCOPED_TRACE(before.value_or("<absent>"));
    if (before) {
      ASSERT_TRUE(store::set_setting(*f.store, "app.meta.demo", *before));
    }
    const json reply = json::parse(post("/api/apps/dev/meta", body.dump()));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(reply["detail"].get<std::string>().starts_with("图标复制失败: ")) << reply;
    EXPECT_EQ(setting("app.meta.demo"), before);
    EXPECT_EQ(read_file(folder / "manifest.json"), manifest_before);
    EXPECT_EQ(f.host->find_app("demo")->manifest().author, "old");
    EXPECT_TRUE(audits("app.dev.meta").empty());
  }
}

TEST_F(DevRoutesTest, UploadedIconsAreCheckedDecodedAndWrittenWhole) {
  const fs::path folder = make_dev_app("demo");
  load("demo");
  const std::string png = "\x89PNG\r\n\x1a\n-icon";
  const std::string formats = "（仅支持 png、jpg、jpeg、gif、svg、ico、webp）";

  struct Case {
    std::string name;
    std::string data;
    std::optional<std::string> ext;
    std::string error;
  };
  const Case failures[] = {
      {"demo", core::base64_encode(png), "bmp", "图标格式不支持: \"bmp\"" + formats},
      {"demo", core::base64_encode(png), "svg\"/../x",
       "图标格式不支持: \"svg\\\"/../x\"" + formats},
      {"demo", "AA*A", {}, "图标 base64 解码失败: 第 3 个字符 \"*\" 不是 Base64 字符"},
      {"demo", "AAA", {}, "图标 base64 解码失败: 长度 3 不是 4 的倍数"},
      {"demo", "AB=C", {}, "图标 base64 解码失败: 第 3 个字符处的填充符 = 位置不对"},
      {"demo", "AB==", {}, "图标 base64 解码失败: 末尾符号 \"B\" 含非零的多余位"},
      {"demo", "QUJD\n", {}, "图标 base64 解码失败: 第 5 个字符 \"\\n\" 不是 Base64 字符"},
      {"demo", core::base64_encode(std::string(host::kMaxIconBytes + 1, 'x')), "png",
       "图标超过 512KB 上限"},
      {"my.app", core::base64_encode(png), "png", R"(非法应用名: "my.app")"},
  };
  const auto before = tree();
  for (const auto& c : failures) {
    SCOPED_TRACE(c.data.substr(0, 8) + " " + c.ext.value_or("-"));
    // The author is included so that any case reaching the metadata step would change the
    // manifest. The unchanged tree shows it never ran.
    json body = {{"name", c.name}, {"icon_data_b64", c.data}, {"author", "not applied"}};
    if (c.ext) body["icon_ext"] = *c.ext;
    EXPECT_EQ(f.request("POST", "/api/apps/dev/meta", body.dump()), std::unexpected(c.error));
  }
  EXPECT_EQ(tree(), before);
  EXPECT_TRUE(dev_audits().empty());

  // Upper-case types are lowered; an absent type is png. The other members follow the upload.
  const json upload = {{"name", "demo"},
                       {"icon_data_b64", core::base64_encode(png)},
                       {"icon_ext", "JPEG"},
                       {"description", "d"}};
  EXPECT_EQ(post("/api/apps/dev/meta", upload.dump()), kSaved);
  EXPECT_EQ(read_file(folder / "icon.jpeg"), png);
  EXPECT_EQ(json::parse(read_file(folder / "manifest.json"))["icon"], "./icon.jpeg");
  EXPECT_EQ(f.host->find_app("demo")->manifest().icon, "./icon.jpeg");
  // Without icon_ext the type is png. The earlier icon.jpeg is not removed, as the folder listing
  // below shows.
  EXPECT_EQ(post("/api/apps/dev/meta",
                 json{{"name", "demo"}, {"icon_data_b64", core::base64_encode("p")}}.dump()),
            kSaved);
  EXPECT_EQ(read_file(folder / "icon.png"), "p");
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"app.demo.velkor.so", "icon.jpeg",
                                                        "icon.png", "manifest.json"}));

  std::vector<std::string> actions;
  for (const auto& e : dev_audits()) actions.push_back(e.actor + " " + e.action);
  // Each upload records the icon step as "host", then the metadata route records as "host" and as
  // "console", in that order.
  EXPECT_EQ(actions, (std::vector<std::string>{"host app.dev.icon", "host app.dev.meta",
                                               "console app.dev.meta", "host app.dev.icon",
                                               "host app.dev.meta", "console app.dev.meta"}));
}

TEST_F(DevRoutesTest, APackageIsSignedWithTheDeveloperKeyVerifiedAndLoads) {
  make_dev_app("demo");
  load("demo");
  // This binding setting is checked after the pack with removal, which must leave the app's
  // settings untouched.
  ASSERT_TRUE(store::set_setting(*f.store, "app.bind.demo", R"(["A"])"));
  const fs::path package = apps() / "demo-1.2.0.vkp";

  const auto first = json::parse(post("/api/apps/dev/pack", R"({"name":"demo"})"));
  // The first pack makes the developer key and puts its public part in the trust store. It is the
  // only key there, and it is named dev-key.
  auto trusted = vkp::load_trust_store(trust());
  ASSERT_TRUE(trusted) << trusted.error().display();
  ASSERT_EQ(trusted->keys.size(), 1u);
  EXPECT_EQ(trusted->keys[0].name, "dev-key");
  const std::string key_id = trusted->keys[0].key_id;
  const std::string detail = fmt::format("已打包 {}（1 个文件，key {}）；重启后按分发态验签加载",
                                         package.string(), key_id);
  EXPECT_EQ(first, (json{{"detail", detail},
                         {"name", "demo"},
                         {"ok", true},
                         {"version", "1.2.0"},
                         {"vkp", package.string()},
                         {"vkp_path", package.string()}}));
  // Without remove_dev the pack touches neither the folder nor the running app.
  EXPECT_TRUE(fs::exists(dev() / "demo"));
  EXPECT_EQ(f.host->find_app("demo")->status(), host::AppStatus::running());

  // Only a trust store that holds the developer key accepts the package.
  velkor::test::TempDir elsewhere;
  fs::create_directories(elsewhere.path() / "apps");
  EXPECT_FALSE(vkp::unpack_and_verify_package(package, elsewhere.path() / "apps",
                                              elsewhere.path() / "trust"));
  EXPECT_TRUE(vkp::unpack_and_verify_package(package, elsewhere.path() / "apps", trust()));

  // Packing again with remove_dev: the folder and the registry entry go, the settings stay.
  const auto second =
      json::parse(post("/api/apps/dev/pack", R"({"app":"demo","remove_dev":true})"));
  EXPECT_EQ(second["ok"], true);
  EXPECT_EQ(second["detail"], detail + "；dev 目录已删除");
  EXPECT_FALSE(fs::exists(dev() / "demo"));
  EXPECT_EQ(f.host->find_app("demo"), nullptr);
  EXPECT_EQ(setting("app.bind.demo"), R"(["A"])");
  const auto packs = audits("app.dev.pack");
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0].actor, "console");
  EXPECT_EQ(packs[0].target, "demo");
  EXPECT_EQ(packs[0].detail, detail);
  EXPECT_EQ(packs[1].detail, detail + "；dev 目录已删除");

  // What the next start does with it: verify, unpack into the cache, load.
  auto installed = install::install_and_load_package(*f.host, package);
  ASSERT_TRUE(installed) << installed.error();
  const auto entry = f.host->find_app("demo");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->status(), host::AppStatus::running());
  EXPECT_EQ(entry->source(), apps() / ".vkp-cache" / "demo-1.2.0");
  EXPECT_FALSE(entry->developer());
}

TEST_F(DevRoutesTest, PackingWithRemovalWhileTheLibraryIsHeldKeepsTheFolder) {
  const fs::path folder = make_dev_app("keep", R"(, "persist": true)");
  // The pack still succeeds, but the folder deletion is refused because the library remains
  // mapped. The detail ends with the reason, and the registry entry is gone nonetheless.
  load("keep");  // a resident app: its library stays mapped after the unload
  const auto reply =
      json::parse(post("/api/apps/dev/pack", R"({"name":"keep","remove_dev":true})"));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_TRUE(fs::exists(apps() / "keep-1.2.0.vkp"));
  const std::string detail = reply["detail"];
  EXPECT_TRUE(detail.ends_with(
      fmt::format("；dev 目录删除失败（常驻应用的动态库仍占用时可重启后手动删除）: {}: "
                  "目录内的动态库仍被本进程占用",
                  folder.string())))
      << detail;
  EXPECT_TRUE(fs::exists(folder / "app.keep.velkor.so"));
  EXPECT_TRUE(library_mapped(folder / "app.keep.velkor.so"));
  EXPECT_EQ(f.host->find_app("keep"), nullptr);
}

TEST_F(DevRoutesTest, PackRefusalsWriteNoPackage) {
  // The version contains a slash, so <name>-<version>.vkp cannot be a single file name.
  write_file(dev() / "slash" / "manifest.json", R"({"name": "slash", "version": "1/2"})");
  write_file(dev() / "broken" / "manifest.json", "{");
  struct Case {
    std::string name;
    std::string detail_start;
  };
  const Case cases[] = {
      {"my.app", R"(非法应用名: "my.app")"},
      {"ghost", "开发中应用 ghost 不存在"},
      {"slash", "包文件名不可用（应用名与版本须可作 .vkp 文件名）: "},
      {"broken", "清单解析失败: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = json::parse(post("/api/apps/dev/pack", json{{"name", c.name}}.dump()));
    EXPECT_EQ(reply["ok"], false);
    EXPECT_TRUE(reply["detail"].get<std::string>().starts_with(c.detail_start)) << reply;
  }
  // No case wrote a package into apps, and none recorded an app.dev.pack entry.
  EXPECT_TRUE(fs::is_empty(apps()));
  EXPECT_TRUE(audits("app.dev.pack").empty());
}

TEST_F(DevRoutesTest, RemovalMovesTheFolderToTheTrashOncePerSecond) {
  make_dev_app("demo");
  load("demo");
  const fs::path library = dev() / "demo" / "app.demo.velkor.so";
  // app.meta.demo2 shares the prefix but is not one of the app's keys. The deletion must match
  // exact keys and leave it.
  for (const char* key : {"app.disabled.demo", "app.meta.demo", "app.bind.demo", "app.meta.demo2"})
    ASSERT_TRUE(store::set_setting(*f.store, key, "{}"));
  f.host->bindings().set("demo", {"A"});

  const fs::path first = apps() / ".trash" / fmt::format("demo-{}", kNowSeconds);
  const std::string detail = fmt::format("dev 目录已移入回收区（{}）", first.string());
  // remove_dev does not apply to this route; the removal moves the folder anyway.
  EXPECT_EQ(post("/api/apps/dev/remove", R"({"app":"demo","remove_dev":false})"),
            json({{"detail", "已移除开发中应用 demo：" + detail}, {"ok", true}}).dump());
  EXPECT_FALSE(fs::exists(dev() / "demo"));
  EXPECT_TRUE(fs::exists(first / "app.demo.velkor.so"));
  EXPECT_FALSE(library_mapped(library));
  EXPECT_EQ(f.host->find_app("demo"), nullptr);
  for (const char* key : {"app.disabled.demo", "app.meta.demo", "app.bind.demo"})
    EXPECT_EQ(setting(key), std::nullopt) << key;
  EXPECT_EQ(setting("app.meta.demo2"), "{}");
  // Besides the stored setting, the binding in effect in the host is cleared too.
  EXPECT_EQ(f.host->bindings().get("demo"), std::nullopt) << "the binding in effect stayed";
  const auto removed = audits("app.dev.remove");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].actor, "console");
  EXPECT_EQ(removed[0].target, "demo");
  EXPECT_EQ(removed[0].detail, detail);

  // Re-created and removed again within the same second: the target is taken, and the new app,
  // its folder and its settings stay as they are.
  make_dev_app("demo", R"(, "description": "second")");
  load("demo");
  ASSERT_TRUE(store::set_setting(*f.store, "app.bind.demo", R"(["B"])"));
  // The clock has not moved, so the trash name demo-1700000000 repeats. The rename refuses to
  // replace it, and the running app, its folder and its new binding stay.
  EXPECT_EQ(post("/api/apps/dev/remove", R"({"name":"demo"})"),
            refusal(fmt::format("dev 目录移动失败（常驻动态库占用时可重启后手动删除）: rename {}: "
                                "File exists",
                                first.string())));
  EXPECT_TRUE(fs::exists(dev() / "demo" / "manifest.json"));
  EXPECT_EQ(json::parse(read_file(first / "manifest.json")).value("description", ""), "");
  EXPECT_EQ(f.host->find_app("demo")->status(), host::AppStatus::running());
  EXPECT_EQ(setting("app.bind.demo"), R"(["B"])");
  EXPECT_EQ(audits("app.dev.remove").size(), 1u);

  // A second later it goes to a trash folder of its own.
  f.clock.set((kNowSeconds + 1) * 1000);
  const fs::path second = apps() / ".trash" / fmt::format("demo-{}", kNowSeconds + 1);
  EXPECT_EQ(json::parse(post("/api/apps/dev/remove", R"({"name":"demo"})"))["ok"], true);
  EXPECT_EQ(json::parse(read_file(second / "manifest.json"))["description"], "second");
}

TEST_F(DevRoutesTest, AFailedSettingsDeletionLeavesTheAppLoadedAndInPlace) {
  make_dev_app("demo");
  load("demo");
  ASSERT_TRUE(store::set_setting(*f.store, "app.bind.demo", R"(["A"])"));
  f.host->bindings().set("demo", {"A"});
  // Every app.% write and deletion fails, so the settings transaction is the step that refuses,
  // after the unload and the move.
  refuse_settings("app.%");
  EXPECT_EQ(post("/api/apps/dev/remove", R"({"name":"demo"})"),
            refusal("保存失败: 存储错误: disk full"));
  // The folder was moved back and the app loaded again because it was running, with the binding in
  // effect kept as well.
  EXPECT_EQ(f.host->find_app("demo")->status(), host::AppStatus::running());
  EXPECT_TRUE(fs::exists(dev() / "demo" / "manifest.json"));
  EXPECT_FALSE(fs::exists(apps() / ".trash"));
  EXPECT_EQ(setting("app.bind.demo"), R"(["A"])");
  EXPECT_EQ(f.host->bindings().get("demo"), std::vector<std::string>{"A"});
  EXPECT_TRUE(audits("app.dev.remove").empty());
}

// A move that is refused keeps every setting of the app: at the next start it is as it was
// configured (here disabled, with its nickname and bindings), and no half-removed app runs.
TEST_F(DevRoutesTest, ARefusedMoveKeepsTheAppsSettings) {
  struct Case {
    const char* label;
    std::string extra;              // manifest members
    std::function<void()> prepare;  // after the app is loaded
    std::string why;                // the end of the refusal
  };
  const fs::path folder = dev() / "demo";
  // A file named .trash blocks the trash folder, so the rename under it fails with "Not a
  // directory".
  const Case cases[] = {
      {"the trash folder cannot be made", "",
       [&] { write_file(apps() / ".trash", "a file in the way"); },
       "rename " + (apps() / ".trash" / fmt::format("demo-{}", kNowSeconds)).string() +
           ": Not a directory"},
      // Last: the library stays mapped for the life of the process.
      {"a resident app's library stays mapped", R"(, "persist": true)", [] {},
       folder.string() + ": 目录内的动态库仍被本进程占用"},
  };
  const std::pair<const char*, const char*> settings[] = {{"app.disabled.demo", "1"},
                                                          {"app.meta.demo", R"({"nickname":"N"})"},
                                                          {"app.bind.demo", R"(["b1"])"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(apps() / ".trash");
    fs::remove_all(folder);
    // Settings are cleared before the load and written after it, so each round's load starts with
    // none of the app's settings.
    for (const auto& [key, value] : settings) ASSERT_TRUE(store::delete_setting(*f.store, key));
    make_dev_app("demo", c.extra);
    load("demo");
    for (const auto& [key, value] : settings) ASSERT_TRUE(store::set_setting(*f.store, key, value));
    c.prepare();

    EXPECT_EQ(post("/api/apps/dev/remove", R"({"name":"demo"})"),
              refusal("dev 目录移动失败（常驻动态库占用时可重启后手动删除）: " + c.why));
    for (const auto& [key, value] : settings) EXPECT_EQ(setting(key), value) << key;
    EXPECT_TRUE(fs::exists(folder / "manifest.json"));
    // The folder stays in dev, but the app is out of the registry: it returns only at the next
    // start.
    EXPECT_EQ(f.host->find_app("demo"), nullptr);
    EXPECT_TRUE(audits("app.dev.remove").empty());
  }
}

// The removal is one change of the app set up to its last step: a stop asked while it deletes
// the app's settings (the test holds the store) waits until the removal has ended, and then finds
// no app. Nothing can unload, or load, a copy between the unload and the end.
TEST_F(DevRoutesTest, AnAppChangeAskedWhileTheRemovalDeletesTheSettingsWaitsForIt) {
  make_dev_app("demo");
  load("demo");
  ASSERT_TRUE(store::set_setting(*f.store, "app.bind.demo", R"(["b1"])"));
  // Holding the store's writer blocks the removal at its settings deletion, which comes after the
  // unload and the move.
  test::WriterHold hold(*f.store);
  test::Contender<json> removal([&] { return remove_dev_app(f.context(), {.name = "demo"}); });
  // ended_or_waiting_for returns once the removal has either finished or is blocked on the
  // holder's thread. The next check rules out that it finished.
  ASSERT_TRUE(removal.ended_or_waiting_for(hold.holder()));
  ASSERT_FALSE(removal.ended()) << "the removal did not wait for the store";
  test::Contender<ApiReply> stop(
      [&] { return control_app(f.context(), AppBody{.app = "demo", .action = "stop"}); });
  EXPECT_TRUE(stop.ended_or_waiting_for(removal.tid())) << "the stop did not wait for the removal";
  hold.release();

  EXPECT_EQ(removal.get()["ok"], true);
  // Once the removal ends, the stop finds no app, so nothing was stopped or recorded under
  // app.stop.
  EXPECT_EQ(stop.get().take(), json({{"detail", "应用 demo 不存在"}, {"ok", false}}));
  EXPECT_EQ(setting("app.bind.demo"), std::nullopt);
  EXPECT_EQ(f.host->find_app("demo"), nullptr);
  EXPECT_TRUE(audits("app.stop").empty());
}

// A removal, or a pack that removes the folder, is one change of the app set: a restart asked
// while it unloads the app (whose shutdown the test holds) gets its turn only once the entry and
// the folder are gone, and then finds nothing to load. No copy runs on without a registry entry
// or a folder.
TEST_F(DevRoutesTest, ARestartAskedDuringARemovalWaitsForItsEnd) {
  const fs::path gate = root() / "gate";
  // With this variable set, the shutdown_gate library marks the gate with ".entered" when its
  // shutdown is called, and the shutdown goes on once the gate file exists.
  test::ScopedEnv gate_env("VELKOR_TEST_SHUTDOWN_GATE", gate.string());
  const std::pair<const char*, const char*> removals[] = {
      {"/api/apps/dev/remove", R"({"name":"demo"})"},
      {"/api/apps/dev/pack", R"({"name":"demo","remove_dev":true})"},
  };
  for (const auto& [path, body] : removals) {
    SCOPED_TRACE(path);
    // Both files are removed at the start of each round, so the second round waits for its own
    // shutdown.
    fs::remove(gate);
    fs::remove(gate.string() + ".entered");
    make_dev_app("demo", "", "shutdown_gate");
    load("demo");
    const fs::path library = dev() / "demo" / "app.demo.velkor.so";
    // The restart takes the lock the moment it is let go: it keeps trying (within the usual
    // limit) instead of sleeping until it is woken.
    std::recursive_mutex* const changes = f.host->lock_app_changes().mutex();

    test::Contender<json> removal([&] { return json::parse(post(path, body)); });
    ASSERT_TRUE(test::eventually([&] { return fs::exists(gate.string() + ".entered"); }))
        << "the app's shutdown was not called";
    struct Turn {
      bool folder_there = false;  // when the restart got its turn
      bool registered = false;
      json reply;
    };
    std::atomic<bool> trying{false};
    test::Contender<Turn> restart([&] {
      if (!test::lock_when_let_go(*changes, trying)) return Turn{.reply = "no turn"};
      // adopt_lock takes over the lock already acquired, so it is released when the task ends. The
      // mutex is recursive, so a further lock on this thread inside control_app would not
      // deadlock.
      const std::unique_lock changing(*changes, std::adopt_lock);
      // The folder and the registry entry are read at the moment the restart got the lock, which
      // is when the removal let it go.
      Turn turn{fs::exists(dev() / "demo"), f.host->find_app("demo") != nullptr, nullptr};
      turn.reply = control_app(f.context(), AppBody{.app = "demo", .action = "restart"}).take();
      return turn;
    });
    // The gate opens only after the restart is already trying for the lock, so it contends at the
    // very moment of release.
    ASSERT_TRUE(test::eventually([&] { return trying.load(); }));
    write_file(gate, "");

    EXPECT_EQ(removal.get()["ok"], true);
    const Turn turn = restart.get();
    EXPECT_FALSE(turn.folder_there) << "the restart got in before the folder went";
    EXPECT_FALSE(turn.registered) << "the restart got in before the entry went";
    const json& restarted = turn.reply;
    EXPECT_EQ(restarted["ok"], false) << restarted;
    EXPECT_TRUE(restarted["detail"].get<std::string>().starts_with("加载失败: ")) << restarted;
    EXPECT_FALSE(fs::exists(dev() / "demo"));
    EXPECT_EQ(f.host->find_app("demo"), nullptr);
    EXPECT_FALSE(library_mapped(library));
    // No library below apps may remain mapped either, including any copy the removal or the pack
    // made there.
    for (const auto& e : fs::recursive_directory_iterator(apps())) {
      if (e.path().extension() == ".so") {
        EXPECT_FALSE(library_mapped(e.path())) << e.path();
      }
    }
    // The pack round wrote a package into apps; the folder is reset so the next round starts
    // empty.
    fs::remove_all(apps());
    fs::create_directories(apps());
  }
}

TEST_F(DevRoutesTest, NamesThatCouldLeaveTheDeveloperFolderAreRefusedBeforeAnyPathIsBuilt) {
  // Folders such names would reach if they were joined as they are.
  make_dev_app("victim");
  // These folders are what the names below would reach if they were joined to dev as they are.
  // Their contents are part of the tree snapshot.
  for (const char* sub : {"apps/x", "dev/a/b", "trust/x"}) fs::create_directories(root() / sub);
  write_file(root() / "dev" / "a" / "b" / "manifest.json", R"({"name": "b", "version": "1"})");
  const auto before = tree();

  const std::vector<std::pair<std::string, std::string>> names = {
      {"", R"("")"},
      {"..", R"("..")"},
      {"../apps", R"("../apps")"},
      {"../trust/x", R"("../trust/x")"},
      {"a/b", R"("a/b")"},
      {"/tmp", R"("/tmp")"},
      {"a\\b", R"("a\\b")"},
      {"C:x", R"("C:x")"},
      {"vic*", R"("vic*")"},
      {"victim.", R"("victim.")"},
      {"x\ty", R"("x\ty")"},
      {"\x7fvictim", R"("\u{7f}victim")"},
      {"\xc2\x85victim", R"("\u{85}victim")"},
  };
  for (const auto& [name, quoted] : names) {
    SCOPED_TRACE(quoted);
    const std::string detail = "非法应用名: " + quoted;
    // remove_dev and author are set so that any route that built a path from the name would write
    // a manifest, pack or delete something the tree check would catch.
    const std::string body = json{{"name", name}, {"author", "x"}, {"remove_dev", true}}.dump();
    for (const char* path : {"/api/apps/dev/meta", "/api/apps/dev/pack", "/api/apps/dev/remove"}) {
      EXPECT_EQ(post(path, body), refusal(detail)) << path;
    }
    const json upload = {{"name", name}, {"icon_data_b64", core::base64_encode("png")}};
    // The icon step checks the name too, and its refusal comes as a command error.
    EXPECT_EQ(f.request("POST", "/api/apps/dev/meta", upload.dump()), std::unexpected(detail));
  }
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(f.host->list_apps().size(), 0u);
  // Nothing was loaded or recorded at all, so every route refused before it touched the host or
  // the audit.
  EXPECT_TRUE(f.audit->snapshot().empty());
}

}  // namespace
}  // namespace velkor::admin
