// Where apps are taken from: the start-up listing and the lookup of one app, in and out of
// developer mode, over real folders.
#include "install/app_sources.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "host/loader.h"
#include "testing/host_test_support.h"

namespace velkor::install {
namespace {

using namespace velkor::host;
using namespace velkor::test;

class AppSourcesTest : public HostTest {
 protected:
  std::shared_ptr<AppHost> host_in(bool dev_mode) {
    AppHostOptions options;
    options.data_dir = root_ / "data";
    options.apps_dir = root_ / "apps";
    options.dev_dir = root_ / "dev";
    options.trust_dir = root_ / "trust";
    options.dev_mode = dev_mode;
    options.store = store_;
    options.log_hub = hub_;
    options.audit = audit_;
    return AppHost::create(std::move(options));
  }
  fs::path apps() const { return root_ / "apps"; }
  fs::path dev() const { return root_ / "dev"; }
};

std::vector<std::string> names(std::vector<fs::path> paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  std::ranges::sort(out);
  return out;
}

// Never what was set aside ("moved-*").
TEST_F(AppSourcesTest, StartUpTakesPackagesAlwaysAndUnsignedFoldersOnlyInDeveloperMode) {
  for (const char* file : {"a-1.0.0.vkp", "B.VKP", "c.vkp.bak", "notes.txt"}) {
    write_file(apps() / file, "x");
  }
  fs::create_directories(apps() / "folder.vkp");
  write_file(apps() / "plain" / "manifest.json", "{}");
  fs::create_directories(apps() / "no-manifest");
  fs::create_directories(apps() / ".vkp-cache" / "a-1.0.0");
  write_file(dev() / "d1" / "x", "");
  fs::create_directories(dev() / "d2");
  write_file(dev() / "loose-file", "");
  // Set aside: never listed.
  write_file(apps() / "moved-a-1.0.0.vkp", "x");
  write_file(apps() / "moved-plain" / "manifest.json", "{}");
  write_file(dev() / "moved-d1" / "manifest.json", "{}");

  const auto off = list_startup_sources(*host_in(false));
  EXPECT_EQ(names(off.packages), (std::vector<std::string>{"B.VKP", "a-1.0.0.vkp"}));
  EXPECT_TRUE(off.app_folders.empty());
  EXPECT_TRUE(off.developer_folders.empty());

  const auto on = list_startup_sources(*host_in(true));
  EXPECT_EQ(names(on.packages), (std::vector<std::string>{"B.VKP", "a-1.0.0.vkp"}));
  EXPECT_EQ(names(on.app_folders), std::vector<std::string>{"plain"});
  EXPECT_EQ(names(on.developer_folders), (std::vector<std::string>{"d1", "d2"}));
}

TEST_F(AppSourcesTest, OneAppComesFromItsRecordThenItsPackageThenItsFolderInDeveloperMode) {
  write_file(apps() / "pkg-1.0.0.vkp", "x");
  write_file(apps() / "both-2.vkp", "x");
  const std::string no_package =
      "应用 {} 没有已验签的分发包（未签名的应用目录仅在开发者模式下加载）";
  const auto missing = [&](std::string name) {
    std::string text = no_package;
    return text.replace(text.find("{}"), 2, name);
  };
  using Kind = AppSource::Kind;
  struct Case {
    bool dev_mode;
    std::string name;
    bool look_for_package;
    std::expected<AppSource, std::string> expected;
  };
  const std::vector<Case> cases = {
      {false, "pkg", true, AppSource{Kind::kPackage, apps() / "pkg-1.0.0.vkp", "pkg"}},
      {false, "pkg", false, std::unexpected(missing("pkg"))},
      {true, "pkg", false, AppSource{Kind::kFolder, apps() / "pkg"}},
      {false, "none", true, std::unexpected(missing("none"))},
      {true, "none", true, AppSource{Kind::kFolder, apps() / "none"}},
      {true, "../none", true,
       std::unexpected(
           std::string("应用名非法（不得含路径分隔符、冒号、控制字符或仅由点组成）: ../none"))},
      {true, " ", true, std::unexpected(std::string("应用名为空"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.dev_mode ? " dev" : "") + (c.look_for_package ? " pkg" : ""));
    EXPECT_EQ(find_app_source(*host_in(c.dev_mode), c.name, c.look_for_package), c.expected);
  }

  // A record comes first, whatever packages there are; unsigned records only in developer mode.
  for (bool dev_mode : {false, true}) {
    auto host = host_in(dev_mode);
    const fs::path cached =
        make_app_folder(apps() / ".vkp-cache" / "both-1", "echo", "both.so", R"({"name": "both"})");
    const fs::path developer =
        make_app_folder(dev() / "devapp", "echo", "devapp.so", R"({"name": "devapp"})");
    const fs::path outside =
        make_app_folder(root_ / "elsewhere" / "far", "echo", "far.so", R"({"name": "far"})");
    for (const auto& folder : {cached, developer, outside}) ASSERT_TRUE(load_app(*host, folder));

    EXPECT_EQ(find_app_source(*host, "both", true), (AppSource{Kind::kFolder, cached}));
    if (dev_mode) {
      EXPECT_EQ(find_app_source(*host, "devapp", true), (AppSource{Kind::kFolder, developer}));
    } else {
      EXPECT_EQ(find_app_source(*host, "devapp", true),
                std::unexpected("应用 devapp 来自未签名目录 " + developer.string() +
                                "，仅在开发者模式下加载"));
    }
    EXPECT_EQ(find_app_source(*host, "far", true),
              std::unexpected("应用 far 的目录 " + outside.string() +
                              " 不在应用目录、解包缓存或 dev 目录内"));
    for (const auto& entry : host->list_apps()) (void)unload_app(*host, entry->name());
  }
}

}  // namespace
}  // namespace velkor::install
