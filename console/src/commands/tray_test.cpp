// The tray menu's and the float menu's handlers, and the tray status task, against a shell
// that records what it is asked to do.
#include "console/src/commands/tray.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "console/src/commands/commands.h"
#include "console/src/testing/command_test_support.h"
#include "console/src/testing/console_test_support.h"
#include "store/settings.h"
#include "store/store.h"
#include "testing/eventually.h"

namespace velkor::console {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Ops = std::vector<std::string>;
using test::SmallFramework;
using test::WindowShell;
using velkor::test::eventually;

// Reads the stored ui.float_visible. It is nullopt when nothing was ever stored.
std::optional<std::string> float_visible(const SmallFramework& fw) {
  return store::get_setting(*fw.state()->admin->store, kFloatVisibleSetting);
}

// Each item is rendered as id:text, plus ":disabled" when the item is not enabled. The separator
// therefore appears as ":".
TEST(TrayMenu, HasItsItemsInOrderWithTheStatusLineDisabled) {
  std::vector<std::string> texts;
  for (const auto& item : tray_menu_items()) {
    texts.push_back(std::string(item.id) + ":" + std::string(item.text) +
                    (item.enabled ? "" : ":disabled"));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"show:显示主窗口", "status:框架初始化中…:disabled",
                                             "float:悬浮窗", ":", "quit:退出"}));
  // Index 2 is the float toggle (a check item) and index 3 is the separator, matching the order
  // checked above.
  EXPECT_EQ(tray_menu_items()[2].kind, TrayMenuItem::Kind::kCheck);
  EXPECT_EQ(tray_menu_items()[3].kind, TrayMenuItem::Kind::kSeparator);
}

// The shell first reports the float window hidden, so the first click shows it and stores "1", and
// the second click hides it and stores "0".
TEST(TrayMenu, TheFloatItemTogglesTheWindowAndRemembersItOnceStarted) {
  SmallFramework started;
  WindowShell shell({"main", "float"});
  on_tray_menu_event(shell, *started.slot, "float");
  EXPECT_EQ(float_visible(started), "1");
  on_tray_menu_event(shell, *started.slot, "float");
  EXPECT_EQ(float_visible(started), "0");
  EXPECT_EQ(shell.operations(), (Ops{"show float focus", "hide float"}));

  // Before start-up the window still toggles, and nothing is stored.
  FwSlot starting;
  WindowShell early({"main", "float"});
  // The slot is empty here, so the toggles reach the shell but nothing can be stored.
  on_tray_menu_event(early, starting, "float");
  on_tray_menu_event(early, starting, "float");
  EXPECT_EQ(early.operations(), (Ops{"show float focus", "hide float"}));

  // Without the float window nothing happens.
  WindowShell bare({"main"});
  // Without a float window the handler returns before asking about visibility, so no operation is
  // recorded.
  on_tray_menu_event(bare, *started.slot, "float");
  EXPECT_EQ(bare.operations(), Ops{});
}

TEST(TrayMenu, ShowAndQuitAndNothingElse) {
  SmallFramework started;
  WindowShell shell({"main", "float"});
  // Only "show" and "quit" act. "status" and "f_show" are ignored, and "SHOW" is ignored because
  // the match is case-sensitive.
  for (const char* id : {"show", "status", "f_show", "SHOW", "quit"}) {
    on_tray_menu_event(shell, *started.slot, id);
  }
  EXPECT_EQ(shell.operations(), (Ops{"show main focus", "exit 0"}));
  // kOther is ignored, so only the left-click release adds a third "show main focus".
  on_tray_icon_event(shell, TrayIconEvent::kOther);
  on_tray_icon_event(shell, TrayIconEvent::kLeftClickReleased);
  EXPECT_EQ(shell.operations(), (Ops{"show main focus", "exit 0", "show main focus"}));
}

TEST(FloatMenu, HideStoresZeroEvenWithoutTheWindowAndTrayIdsAreIgnored) {
  SmallFramework started;
  // The setting starts at "1" so the test can see f_hide overwrite it.
  ASSERT_TRUE(store::set_setting(*started.state()->admin->store, kFloatVisibleSetting, "1"));
  WindowShell gone({"main"});
  // This shell has no float window, yet the stored value still becomes "0".
  on_float_menu_event(gone, *started.slot, "f_hide");
  EXPECT_EQ(float_visible(started), "0");

  WindowShell shell({"main", "float"});
  // Tray ids are ignored by the float handler. Only f_show and f_quit produce operations.
  for (const char* id : {"show", "quit", "float", "f_show", "f_quit"}) {
    on_float_menu_event(shell, *started.slot, id);
  }
  EXPECT_EQ(shell.operations(), (Ops{"show main focus", "exit 0"}));

  FwSlot starting;
  WindowShell early({"main", "float"});
  // With an empty slot the window is still hidden, and nothing is written.
  on_float_menu_event(early, starting, "f_hide");
  EXPECT_EQ(early.operations(), (Ops{"hide float"}));
}

// "RUNNING" does not count because the match is exact. A non-array list or a non-object overview
// reads as 0/0.
TEST(TrayStatus, CountsRunningBotsAndApps) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"bots", {{{"state", "running"}}, {{"state", "stopped"}}, {{"state", "RUNNING"}}}},
        {"apps", json::array()}},
       "机器人 1/3 在线 · 应用 0/0 运行"},
      {{{"bots", {{{"state", "running"}}, 5, {{"state", 1}}}},
        {"apps", {{{"state", "running"}}, {{"state", "running"}}}}},
       "机器人 1/3 在线 · 应用 2/2 运行"},
      {{{"bots", "running"}}, "机器人 0/0 在线 · 应用 0/0 运行"},
      {json::array({1, 2}), "机器人 0/0 在线 · 应用 0/0 运行"},
  };
  for (const auto& [overview, text] : cases) {
    EXPECT_EQ(tray_status_text(overview), text) << overview;
  }
}

// The task after a real start-up: the remembered float window comes back (without focus),
// then the status line shows the overview's counts.
TEST(TrayStatus, AfterStartUpShowsTheRememberedFloatWindowThenTheCounts) {
  test::TempDir dir;
  test::StartedFramework framework(dir.path(), test::unreachable_endpoints());
  auto state = framework.state();
  ASSERT_TRUE(state);
  ASSERT_TRUE(store::set_setting(*state->admin->store, kFloatVisibleSetting, "1"));

  // A slot that start-up fills later, as in the program.
  auto slot = std::make_shared<FwSlot>();
  auto shell = std::make_shared<WindowShell>(std::set<std::string, std::less<>>{"main", "float"});
  boost::asio::co_spawn(framework.executor(),
                        run_tray_status(shell, slot, {.slot_poll = 5ms, .refresh = 30s}),
                        boost::asio::detached);
  // Until the slot is filled the task only polls every 5ms, so the shell has seen nothing yet.
  EXPECT_EQ(shell->operations(), Ops{});
  slot->set(state);
  // The test waits for two operations: the float window shown without the "focus" suffix, then the
  // tray text.
  ASSERT_TRUE(eventually([&] { return shell->operations().size() >= 2; }));
  EXPECT_EQ(shell->operations(), (Ops{"show float", "tray 机器人 0/0 在线 · 应用 0/0 运行"}));
}

TEST(TrayStatus, OnlyTheExactOneShowsTheFloatWindow) {
  // Each of these values differs from the exact "1", so the window stays hidden and the tray line
  // is the first operation.
  for (const char* value : {"true", " 1", "01", ""}) {
    SCOPED_TRACE(value);
    test::TempDir dir;
    test::StartedFramework framework(dir.path(), test::unreachable_endpoints());
    ASSERT_TRUE(store::set_setting(*framework.state()->admin->store, kFloatVisibleSetting, value));
    auto shell = std::make_shared<WindowShell>(std::set<std::string, std::less<>>{"main", "float"});
    // This slot is already filled, so the task skips its polling. With the default 30s refresh,
    // only one tray update comes within the wait.
    boost::asio::co_spawn(framework.executor(),
                          run_tray_status(shell, framework.slot, {.slot_poll = 5ms}),
                          boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return !shell->operations().empty(); }));
    EXPECT_EQ(shell->operations(), (Ops{"tray 机器人 0/0 在线 · 应用 0/0 运行"}));
  }
}

}  // namespace
}  // namespace velkor::console
