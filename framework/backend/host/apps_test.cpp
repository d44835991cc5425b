/*
 * Tests unload_app against apps loaded through the HostTest fixture. The test apps count their
 * inits, shutdowns and events, and their handler can be held inside the app. Covered cases:
 * ordering between an in-flight event and shutdown, the grace timeout that leaves shutdown to the
 * handler's thread, refused reloads while that shutdown is pending, resident libraries, crash
 * logging and late use of an app's context. A last group checks developer folder names, and the
 * package cache's choice of package file and path comparison.
 */
#include "host/apps.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "host/app_host_internal.h"
#include "host/dispatch.h"
#include "host/exports.h"
#include "host/loader.h"
#include "host/package_cache.h"
#include "testing/host_test_support.h"
#include "testing/scoped.h"

namespace velkor::host {
namespace {

using namespace velkor::test;
namespace v2 = ::velkor::app::v2;

class UnloadTest : public HostTest {
 protected:
  // Loads <apps>/<name> and hands one event straight to its queue.
  std::shared_ptr<AppEntry> load(std::string_view name, std::string_view variant = "echo",
                                 std::string_view extra = "") {
    auto loaded = load_app(*host_, make_app(name, variant, "[]", extra));
    EXPECT_TRUE(loaded) << loaded.error();
    return host_->find_app(name);
  }
  static void push_event(AppEntry& entry) {
    // The offer must be accepted at once: kSent means the queue was open and had room.
    auto bytes = proto::encode(group_event(v2::GROUP_AT_MESSAGE_CREATE, "A", "x"));
    ASSERT_EQ(
        entry.offer_event(std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes))),
        core::SendResult::kSent);
  }
  AppControls controls(std::string_view name) {
    // Reads the test app's counters through the library file in <apps>/<name>.
    return AppControls(library_of(root_ / "apps" / std::string(name), name));
  }
};

TEST_F(UnloadTest, UnknownAppAndUnloadingTwice) {
  EXPECT_EQ(unload_app(*host_, "nope").error(), "应用 nope 不存在");

  auto entry = load("demo", "echo", R"(, "tools": [{"name": "t1"}])");
  AppControls app = controls("demo");
  ASSERT_TRUE(AppHostInternals::tools(*host_).find("t1"));
  ASSERT_TRUE(unload_app(*host_, "demo"));
  ASSERT_TRUE(unload_app(*host_, "demo"));  // no library, no queue: still fine
  EXPECT_EQ(entry->status(), AppStatus::stopped());
  EXPECT_EQ(host_->find_app("demo"), entry);  // stays registered
  EXPECT_TRUE(AppHostInternals::tools(*host_).list().empty());
  // Only one shutdown across two unloads, because the second unload finds the library slot empty.
  EXPECT_EQ(app.count(TEST_APP_SHUTDOWNS), 1);
  EXPECT_EQ(entry->library_ref(), nullptr);
}

TEST_F(UnloadTest, ShutdownWaitsForTheEventInFlight) {
  auto entry = load("demo");
  AppControls app = controls("demo");
  // While held, the app's event handler blocks inside the app once an event starts.
  app.hold(true);
  push_event(*entry);
  ASSERT_TRUE(eventually([&] { return app.count(TEST_APP_EVENTS_STARTED) == 1; }));

  auto unloading = std::async(std::launch::async, [&] { return unload_app(*host_, "demo"); });
  // The unload has begun (the app is Stopped) but must not call shutdown yet.
  ASSERT_TRUE(eventually([&] { return entry->status() == AppStatus::stopped(); }));
  // With the handler held, the unload is still waiting after 100 ms, inside the shutdown step.
  EXPECT_EQ(unloading.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(app.count(TEST_APP_SHUTDOWNS), 0);

  app.hold(false);
  ASSERT_TRUE(unloading.get());
  EXPECT_EQ(app.count(TEST_APP_SHUTDOWNS), 1);
  EXPECT_EQ(app.count(TEST_APP_SHUTDOWN_DURING_EVENT), 0);
  EXPECT_EQ(app.count(TEST_APP_EVENTS_DONE), 1);
}

TEST_F(UnloadTest, AHandlerPastTheGraceRunsShutdownWhenItReturns) {
  // A 20 ms grace makes the unload stop waiting quickly and leave the shutdown to the handler's
  // thread.
  host_ = make_host(std::chrono::milliseconds(20));
  auto entry = load("demo");
  AppControls app = controls("demo");
  app.hold(true);
  push_event(*entry);
  push_event(*entry);  // queued behind the blocked one: never delivered
  ASSERT_TRUE(eventually([&] { return app.count(TEST_APP_EVENTS_STARTED) == 1; }));

  ASSERT_TRUE(unload_app(*host_, "demo"));
  // The unload returned after the grace with shutdown not yet called.
  EXPECT_EQ(app.count(TEST_APP_SHUTDOWNS), 0);
  app.hold(false);
  // Once released, the handler returns and its thread then runs the pending shutdown.
  ASSERT_TRUE(eventually([&] { return app.count(TEST_APP_SHUTDOWNS) == 1; }));
  EXPECT_EQ(app.count(TEST_APP_SHUTDOWN_DURING_EVENT), 0);
  // The second event never started, because the unload had closed the queue.
  EXPECT_EQ(app.count(TEST_APP_EVENTS_STARTED), 1);
}

TEST_F(UnloadTest, ALoadWhileTheShutdownIsPendingIsRefused) {
  host_ = make_host(std::chrono::milliseconds(20));
  const fs::path library = library_of(root_ / "apps" / "demo", "demo");
  const std::string refused =
      "旧实例的动态库尚未卸载（shutdown 未完成或仍在调用中），请稍后重试: " + library.string();
  {
    auto entry = load("demo");
    AppControls app = controls("demo");
    app.hold(true);
    push_event(*entry);
    ASSERT_TRUE(eventually([&] { return app.count(TEST_APP_EVENTS_STARTED) == 1; }));
    ASSERT_TRUE(unload_app(*host_, "demo"));  // past the grace: shutdown left pending

    // A restart now would map the same copy and init it, and the pending shutdown would then
    // run on the new instance.
    auto restarted = load_app(*host_, root_ / "apps" / "demo");
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), refused);
    // The refused load leaves the entry Failed, with the same message as its detail.
    EXPECT_EQ(host_->find_app("demo")->status(), AppStatus::failed(refused));
    // Init ran only for the first load; the refused restart never reached it.
    EXPECT_EQ(app.count(TEST_APP_INIT_CALLS), 1);

    app.hold(false);
    ASSERT_TRUE(eventually([&] { return app.count(TEST_APP_SHUTDOWNS) == 1; }));
  }
  // Once the old copy is gone the restart goes through, on a fresh copy that nothing shuts down.
  ASSERT_TRUE(eventually([&] { return !library_mapped(library); }));
  ASSERT_TRUE(load_app(*host_, root_ / "apps" / "demo"));
  AppControls fresh = controls("demo");
  EXPECT_EQ(host_->find_app("demo")->status(), AppStatus::running());
  EXPECT_EQ(fresh.count(TEST_APP_INIT_CALLS), 1);
  EXPECT_EQ(fresh.count(TEST_APP_SHUTDOWNS), 0);
}

TEST_F(UnloadTest, AResidentAppIsNotReloadedWhileItsShutdownIsPending) {
  host_ = make_host(std::chrono::milliseconds(20));
  auto entry = load("demo", "echo", R"(, "persist": true)");
  AppControls app = controls("demo");
  app.hold(true);
  push_event(*entry);
  ASSERT_TRUE(eventually([&] { return app.count(TEST_APP_EVENTS_STARTED) == 1; }));
  ASSERT_TRUE(unload_app(*host_, "demo"));

  // Refused again and again: the refused load's entry still knows the old copy.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto restarted = load_app(*host_, root_ / "apps" / "demo");
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(),
              "旧实例的动态库尚未卸载（shutdown 未完成或仍在调用中），请稍后重试: " +
                  (root_ / "apps" / "demo" / "demo.so").string());
  }
  // Neither refused attempt reached init.
  EXPECT_EQ(app.count(TEST_APP_INIT_CALLS), 1);

  app.hold(false);
  ASSERT_TRUE(eventually([&] { return app.count(TEST_APP_SHUTDOWNS) == 1; }));
  // The app counts its shutdown before returning from it; the copy's shutdown is pending until
  // the return.
  ASSERT_TRUE(eventually([&] {
    // Either the unloaded copy has been released, or it no longer has a shutdown pending.
    const auto old = host_->find_app("demo")->unloaded_library_ref();
    return !old || !old->shutdown_pending();
  })) << "the shutdown returned but the old copy still has it pending";
  // The resident copy is initialised again, and nothing shuts it down behind its back.
  ASSERT_TRUE(load_app(*host_, root_ / "apps" / "demo"));
  // The same counters show a second init, because the resident library stayed mapped and this load
  // used that copy.
  EXPECT_EQ(app.count(TEST_APP_INIT_CALLS), 2);
  EXPECT_EQ(app.count(TEST_APP_SHUTDOWNS), 1);
}

TEST_F(UnloadTest, CrashInShutdownIsLoggedAndTheUnloadGoesOn) {
  auto entry = load("demo", "crash_shutdown");
  ASSERT_TRUE(unload_app(*host_, "demo"));
  EXPECT_EQ(entry->status(), AppStatus::stopped());
  const auto warnings = log_->with_message("应用 shutdown 异常");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("app"), "demo");
  // The warning carries the outcome's non-zero code, written as a decimal string.
  EXPECT_EQ(warnings[0].field("code"), std::to_string(0xC0000005u));
}

TEST_F(UnloadTest, ResidentLibraryStaysMappedAndOthersAreReleased) {
  load("resident", "echo", R"(, "persist": true)");
  load("plain");
  ASSERT_TRUE(unload_app(*host_, "resident"));
  ASSERT_TRUE(unload_app(*host_, "plain"));
  // After both unloads, only the resident app's library is still mapped.
  EXPECT_TRUE(library_mapped(library_of(root_ / "apps" / "resident", "resident")));
  EXPECT_FALSE(library_mapped(library_of(root_ / "apps" / "plain", "plain")));
  ASSERT_EQ(log_->with_message("常驻应用已逻辑卸载（动态库保留，不 dlclose）").size(), 1u);
}

TEST_F(UnloadTest, ContextStaysUsableAfterTheAppIsGone) {
  auto entry = load("demo");
  // Copies the HostApi record while the library is still loaded, to use it after the entry is
  // gone.
  const HostApi api = entry->library_ref()->host_api();
  ASSERT_TRUE(unload_app(*host_, "demo"));
  ASSERT_TRUE(host_->remove_app_entry("demo"));
  entry.reset();
  // A thread the app started could still call back with its ctx.
  const std::string text = "late";
  // Log level 2 shows up in the hub history as WARN, under the app's name.
  api.log(api.ctx, 2, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  const auto lines = hub_->history_snapshot();
  ASSERT_FALSE(lines.empty());
  // ts and seq are taken from the line itself, so only the name, level and text are really
  // compared.
  EXPECT_EQ(lines.back(), (LogLine{"demo", "WARN", "late", lines.back().ts, lines.back().seq}));
}

TEST_F(UnloadTest, RemovingAnEntryAndItsSourceFolder) {
  load("demo");
  EXPECT_EQ(host_->app_source_dir("demo"), root_ / "apps" / "demo");
  EXPECT_EQ(host_->app_source_dir("other"), std::nullopt);
  ASSERT_TRUE(unload_app(*host_, "demo"));
  EXPECT_NE(host_->remove_app_entry("demo"), nullptr);
  EXPECT_EQ(host_->find_app("demo"), nullptr);
  // A second removal finds nothing and returns null.
  EXPECT_EQ(host_->remove_app_entry("demo"), nullptr);
}

TEST_F(UnloadTest, DeveloperFolders) {
  fs::create_directories(root_ / "dev" / "demo");
  ASSERT_TRUE(dev_app_dir(*host_, "demo"));
  EXPECT_EQ(*dev_app_dir(*host_, "demo"), root_ / "dev" / "demo");
  // Each bad name is paired with the quoted, escaped form expected in the error. "x\xc2\x85" ends
  // in the two-byte C1 control U+0085, and "应用\t" is refused for its tab while the CJK characters
  // pass.
  const std::pair<std::string, std::string> refused[] = {
      {"my.app", R"("my.app")"}, {"", R"("")"},
      {"a/b", R"("a/b")"},       {"a:b", R"("a:b")"},
      {"a\\b", R"("a\\b")"},     {"a*", R"("a*")"},
      {"\x1f", R"("\u{1f}")"},   {"x\xc2\x85", R"("x\u{85}")"},
      {"a\nb", R"("a\nb")"},     {"\"q\".", R"("\"q\".")"},
      {"应用\t", R"("应用\t")"},
  };
  for (const auto& [bad, shown] : refused) {
    EXPECT_EQ(dev_app_dir(*host_, bad).error(), "非法应用名: " + shown) << bad;
  }
  EXPECT_EQ(dev_app_dir(*host_, "absent").error(),
            "开发中应用 absent 不存在（" + (root_ / "dev").string() + " 下无此目录）");

  // The developer flag of an app loaded from there.
  fs::remove_all(root_ / "dev" / "demo");
  // The folder's parent is the dev folder, so the app loaded from it is marked as a developer app.
  make_app_folder(root_ / "dev" / "demo", "echo", "demo.so", R"({"name": "demo"})");
  ASSERT_TRUE(load_app(*host_, root_ / "dev" / "demo"));
  EXPECT_TRUE(host_->find_app("demo")->developer());
  // make_app builds under the apps folder, so this app is not a developer app.
  ASSERT_TRUE(load_app(*host_, make_app("other")));
  EXPECT_FALSE(host_->find_app("other")->developer());
}

TEST(PackageCache, FindsTheGreatestMatchingPackageByBytes) {
  const velkor::test::TempDir temp;
  const fs::path dir = temp.path();
  auto touch = [&](const std::vector<std::string>& names) {
    for (auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    for (const auto& n : names) write_file(dir / n, "x");
  };
  struct Case {
    std::vector<std::string> files;
    std::string expected;  // "" for none
  };
  // Names compare as bytes, so "demo-1.9.0.vkp" beats "demo-1.10.0.vkp" because '9' > '1'. The
  // extension match ignores case, and names that merely start with or contain "demo" do not match.
  const Case cases[] = {
      // '.' sorts after '-': the plain name wins over a dashed one.
      {{"demo.vkp", "demo-2.vkp", "demonstration.vkp"}, "demo.vkp"},
      {{"demo-1.9.0.vkp", "demo-1.10.0.vkp"}, "demo-1.9.0.vkp"},
      {{"demonstration.vkp", "demo.zip", "other-demo.vkp"}, ""},
      {{"demo-2.VKP", "demo-1.vkp"}, "demo-2.VKP"},
      {{"demo-3.vkp/"}, ""},  // a folder is not a package file
  };
  for (const auto& c : cases) {
    touch(c.files);
    // An empty expected name stands for no package found.
    auto got = find_app_package(dir, "demo");
    EXPECT_EQ(got ? got->filename().string() : "", c.expected) << c.files.front();
  }
  // A missing folder gives none rather than an error.
  EXPECT_EQ(find_app_package(dir / "absent", "demo"), std::nullopt);
}

TEST(PackageCache, SamePath) {
  // An absent path never equals any path.
  EXPECT_FALSE(same_path(std::nullopt, "/a"));
  EXPECT_TRUE(same_path(fs::path("/a/b"), "/a/b"));
  // Paths are compared after normalisation, so a doubled separator names the same path.
  EXPECT_TRUE(same_path(fs::path("/a//b"), "/a/b"));
  EXPECT_FALSE(same_path(fs::path("/a/b"), "/a/c"));
}

}  // namespace
}  // namespace velkor::host
