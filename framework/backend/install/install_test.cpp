/*
 * Exercises the install paths against a host test fixture: reinstalling over a running copy, a
 * refusal while the old library is still mapped, a failed unpack, a package whose manifest names a
 * different app than the one asked for, and installing to the cache alone together with the
 * file-name rule. Each test packs the same "demo" echo app. Each counts the "app.load" audit
 * entries, so the assertions cover how many loads really happened and not only the final status.
 */
#include "install/install.h"

#include <gtest/gtest.h>

#include "host/apps.h"
#include "install/app_sources.h"
#include "testing/host_test_support.h"
#include "vkp/pack.h"

namespace velkor::install {
namespace {

using namespace velkor::host;
using namespace velkor::test;

class InstallTest : public HostTest {
 protected:
  // A package of the echo app "demo" version 1.0.0, signed with the developer key.
  fs::path pack_demo() {
    const fs::path src = make_app_folder(
        root_ / "src" / "demo", "echo", "demo.so",
        R"({"name": "demo", "version": "1.0.0", "entry": "demo.so", "subscribe": []})");
    auto packed = vkp::pack_app_package(src, root_ / "apps", root_ / "trust");
    EXPECT_TRUE(packed) << packed.error();
    return packed ? packed->vkp_path : fs::path();
  }
  // Counts loads from the audit log, so a refused or failed install that loaded nothing leaves the
  // count unchanged.
  std::size_t loads() const {
    return std::ranges::count_if(audit_->snapshot(),
                                 [](const AuditEntry& e) { return e.action == "app.load"; });
  }
};

TEST_F(InstallTest, InstallingOverARunningCopyUnloadsItFirst) {
  const fs::path package = pack_demo();
  // The cache folder is named from the package's name and version, "demo" and "1.0.0".
  const fs::path cache = root_ / "apps" / ".vkp-cache" / "demo-1.0.0";

  auto first = install_and_load_package(*host_, package);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->name, "demo");
  EXPECT_EQ(first->dir, cache);
  auto old_entry = host_->find_app("demo");
  EXPECT_EQ(old_entry->status(), AppStatus::running());
  EXPECT_EQ(old_entry->source(), cache);

  auto second = install_and_load_package(*host_, package);
  ASSERT_TRUE(second) << second.error();
  auto new_entry = host_->find_app("demo");
  // The reinstall registers a new entry object. The old one, still held here, reports stopped
  // because it was unloaded before the unpack.
  EXPECT_NE(new_entry, old_entry);
  EXPECT_EQ(old_entry->status(), AppStatus::stopped());
  EXPECT_EQ(new_entry->status(), AppStatus::running());
  EXPECT_EQ(loads(), 2u);
}

TEST_F(InstallTest, InstallingWhileTheOldShutdownIsPendingIsRefused) {
  host_ = make_host(std::chrono::milliseconds(20));
  const fs::path package = pack_demo();
  const fs::path cache = root_ / "apps" / ".vkp-cache" / "demo-1.0.0";
  ASSERT_TRUE(install_and_load_package(*host_, package));
  // A marker file that only an unpack would remove: it survives the refused install and is gone
  // after the later one.
  write_file(cache / "left-by-the-old-copy", "x");
  {
    AppControls app(cache / "demo.so");
    ASSERT_TRUE(app.ok());
    // The app is held inside an event it has already started, so unloading it cannot complete and
    // its library stays mapped when the next install runs.
    app.hold(true);
    auto bytes = proto::encode(group_event(::velkor::app::v2::GROUP_AT_MESSAGE_CREATE, "A", "x"));
    {
      // The scope drops this entry pointer before the install attempt.
      auto entry = host_->find_app("demo");
      ASSERT_EQ(
          entry->offer_event(std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes))),
          core::SendResult::kSent);
    }
    ASSERT_TRUE(eventually([&] { return app.count(TEST_APP_EVENTS_STARTED) == 1; }));

    auto again = install_and_load_package(*host_, package);
    ASSERT_FALSE(again);
    EXPECT_EQ(
        again.error(),
        "旧实例的动态库尚未卸载（shutdown 未完成或为常驻应用），暂不能覆盖安装: " + cache.string());
    EXPECT_TRUE(fs::exists(cache / "left-by-the-old-copy"));  // nothing unpacked
    // A single init call shows the refused install never loaded a second copy.
    EXPECT_EQ(app.count(TEST_APP_INIT_CALLS), 1);
    app.hold(false);
    ASSERT_TRUE(eventually([&] { return app.count(TEST_APP_SHUTDOWNS) == 1; }));
  }
  // The retry waits until the old library is really unmapped; retrying earlier would hit the same
  // refusal.
  ASSERT_TRUE(eventually([&] { return !library_mapped(cache / "demo.so"); }));
  ASSERT_TRUE(install_and_load_package(*host_, package));
  EXPECT_FALSE(fs::exists(cache / "left-by-the-old-copy"));
  EXPECT_EQ(host_->find_app("demo")->status(), AppStatus::running());
  // Two loads in total: the refused attempt added none.
  EXPECT_EQ(loads(), 2u);
}

TEST_F(InstallTest, AFailedUnpackLeavesTheOldCopyUnloaded) {
  const fs::path package = pack_demo();
  ASSERT_TRUE(install_and_load_package(*host_, package));
  // The same file name, now not a package at all.
  write_file(package, "not a zip");
  auto again = install_and_load_package(*host_, package);
  ASSERT_FALSE(again);
  EXPECT_EQ(host_->find_app("demo")->status(), AppStatus::stopped());
  EXPECT_EQ(loads(), 1u);
}

// A package asked for as one app (the store key, the app the console enables) brings in that
// app or nothing: one naming another app is refused once verified, before anything of the app
// it names is touched, and its cache folder goes again.
TEST_F(InstallTest, APackageAskedForAsOneAppCannotBringInAnother) {
  const fs::path package = pack_demo();
  ASSERT_TRUE(install_and_load_package(*host_, package, "demo"));
  const auto running = host_->find_app("demo");
  ASSERT_NE(running, nullptr);

  // A file named for the app "goodapp" whose manifest names "demo".
  const fs::path disguised = root_ / "apps" / "goodapp-1.0.vkp";
  fs::copy_file(package, disguised);
  const std::string refused =
      "分发包 goodapp-1.0.vkp 声明的应用名 \"demo\" 与请求的 \"goodapp\" 不一致，已拒绝";
  EXPECT_EQ(install_and_load_package(*host_, disguised, "goodapp").error(), refused);
  // The lookup by app name finds the disguised file, and loading through load_app_source gives
  // exactly the same refusal text.
  auto source = find_app_source(*host_, "goodapp", /*look_for_package=*/true);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(*source, (AppSource{AppSource::Kind::kPackage, disguised, "goodapp"}));
  EXPECT_EQ(load_app_source(*host_, *source), std::unexpected(refused));

  EXPECT_TRUE(host_->find_app("demo") == running) << "the running demo was replaced";
  EXPECT_EQ(running->status(), AppStatus::running());
  EXPECT_EQ(host_->find_app("goodapp"), nullptr);
  // The refused package's cache folder is removed again.
  EXPECT_FALSE(fs::exists(root_ / "apps" / ".vkp-cache" / "goodapp-1.0"));
  EXPECT_EQ(loads(), 1u);
}

TEST_F(InstallTest, ToCacheOnlyAndTheNameRule) {
  const fs::path package = pack_demo();
  auto unpacked = install_package_to_cache(*host_, package);
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_TRUE(fs::exists(unpacked->dir / "manifest.json"));
  EXPECT_EQ(host_->find_app("demo"), nullptr);  // not loaded

  // The space in the stem breaks the file-name rule, so the install fails before anything is
  // unpacked.
  const fs::path odd = root_ / "apps" / "my demo.vkp";
  fs::copy_file(package, odd);
  EXPECT_EQ(install_and_load_package(*host_, odd).error(),
            ".vkp 文件名 stem 非法（仅允许字母数字与 . _ -，≤128 字符，不得以 . 开头）: my demo");
}

}  // namespace
}  // namespace velkor::install
