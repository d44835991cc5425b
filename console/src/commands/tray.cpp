/*
 * Handles clicks on the tray menu, the tray icon and the float window's menu, formats the tray
 * status line, and runs the status task. The click handlers act on the Shell directly and record
 * float visibility through remember_float_visible, which writes nothing until the framework state
 * is published. run_tray_status waits for that state, restores the float window from the same
 * setting once, then refreshes the status from the overview endpoint in an endless loop.
 */
#include "console/src/commands/tray.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "admin/bot_config.h"
#include "console/src/commands/admin_requests.h"
#include "console/src/commands/commands.h"
#include "store/settings.h"
#include "store/store.h"

namespace velkor::console {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

void remember_float_visible(const FwSlot& fw, std::string_view value) {
  // Both the published state and its store must exist. The write's result is discarded.
  if (auto state = fw.get(); state && state->admin->store) {
    (void)store::set_setting(*state->admin->store, kFloatVisibleSetting, value);
  }
}

std::size_t count_running(const json& overview, std::string_view list, std::size_t& total) {
  // total is reset first so that each early return reports an empty list as 0/0.
  total = 0;
  if (!overview.is_object()) return 0;
  const auto it = overview.find(list);
  if (it == overview.end() || !it->is_array()) return 0;
  total = it->size();
  std::size_t running = 0;
  for (const auto& entry : *it) {
    // Entries that are not objects still count in total but never as running. For example,
    // [{"state":"running"}, 5, {"state":1}] gives 1 of 3.
    if (!entry.is_object()) continue;
    const auto state = entry.find("state");
    if (state != entry.end() && state->is_string() && state->get<std::string>() == "running") {
      ++running;
    }
  }
  return running;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  // as_tuple keeps a failed or cancelled wait from throwing, so the sleep just ends.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

void on_tray_menu_event(Shell& shell, const FwSlot& fw, std::string_view id) {
  if (id == "show") {
    shell.show_window(kMainWindow, true);
  } else if (id == "float") {
    if (!shell.has_window(kFloatWindow)) return;
    // An unknown visibility is treated as hidden, so the click shows the window.
    if (shell.is_window_visible(kFloatWindow).value_or(false)) {
      shell.hide_window(kFloatWindow);
      remember_float_visible(fw, "0");
    } else {
      shell.show_window(kFloatWindow, true);
      remember_float_visible(fw, "1");
    }
  } else if (id == "quit") {
    shell.exit(0);
  }
}

void on_tray_icon_event(Shell& shell, TrayIconEvent event) {
  if (event == TrayIconEvent::kLeftClickReleased) shell.show_window(kMainWindow, true);
}

void on_float_menu_event(Shell& shell, const FwSlot& fw, std::string_view id) {
  if (id == "f_show") {
    shell.show_window(kMainWindow, true);
  } else if (id == "f_hide") {
    shell.hide_window(kFloatWindow);
    remember_float_visible(fw, "0");
  } else if (id == "f_quit") {
    shell.exit(0);
  }
}

std::string tray_status_text(const json& overview) {
  std::size_t bots = 0;
  std::size_t apps = 0;
  const std::size_t running_bots = count_running(overview, "bots", bots);
  const std::size_t running_apps = count_running(overview, "apps", apps);
  return fmt::format("机器人 {}/{} 在线 · 应用 {}/{} 运行", running_bots, bots, running_apps, apps);
}

asio::awaitable<void> run_tray_status(std::shared_ptr<Shell> shell, std::shared_ptr<FwSlot> fw,
                                      TrayStatusTimes times) {
  std::shared_ptr<const FrameworkState> state;
  while (!(state = fw->get())) co_await sleep_for(times.slot_poll);

  if (const auto& store = state->admin->store) {
    const auto shown = store::get_setting(*store, kFloatVisibleSetting);
    // Only the exact string "1" restores the window, and it is shown without focus (false).
    if (shown && *shown == "1" && shell->has_window(kFloatWindow)) {
      shell->show_window(kFloatWindow, false);
    }
  }
  for (;;) {
    auto answer = co_await dispatch_admin_request(state, "GET", "/api/overview", std::nullopt);
    if (answer) {
      // With exceptions off, a bad reply gives a discarded value instead of throwing, and the last
      // status text stays.
      const json overview = json::parse(*answer, nullptr, false);
      if (!overview.is_discarded()) shell->set_tray_status(tray_status_text(overview));
    }
    co_await sleep_for(times.refresh);
  }
}

}  // namespace velkor::console
