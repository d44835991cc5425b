// The tray and the float window's pop-up menu of the desktop shell: the items of the tray menu,
// what a click on an item does, and the task that keeps the tray's status line current. The
// handlers run on the shell's main thread and reach the windows through the Shell interface, so
// they hold no toolkit code of their own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "console/src/shell/shell.h"
#include "console/src/shell/tray_menu.h"
#include "console/src/state/framework_state.h"

namespace velkor::console {

// A click on the tray menu's item `id`: "show" shows main (un-minimized, focused); "float"
// hides the float window when it is visible and remembers "0", otherwise (or when its
// visibility cannot be asked) shows and focuses it and remembers "1"; "quit" ends the
// application with code 0. To remember is to store ui.float_visible once start-up published the
// state (errors ignored), and nothing before. Other ids are ignored, as is a missing window.
void on_tray_menu_event(Shell& shell, const FwSlot& fw, std::string_view id);

enum class TrayIconEvent { kLeftClickReleased, kOther };

// A left click on the tray icon (at the release of the button) shows main; every other event is
// ignored.
void on_tray_icon_event(Shell& shell, TrayIconEvent event);

// A click on an item of the float window's pop-up menu: "f_show" shows main; "f_hide" hides the
// float window when it exists and then, whether or not it existed, stores ui.float_visible "0"
// once the state is published (errors ignored); "f_quit" ends the application with code 0.
// Other ids, those of the tray included, are ignored.
void on_float_menu_event(Shell& shell, const FwSlot& fw, std::string_view id);

// "机器人 {}/{} 在线 · 应用 {}/{} 运行": the running bots, the bots, the running apps, the apps of
// an overview reply. An entry runs when its member "state" is the string "running"; a missing
// or non-array list, or an overview that is not an object, counts as empty.
std::string tray_status_text(const nlohmann::json& overview);

struct TrayStatusTimes {
  std::chrono::milliseconds slot_poll{500};  // between looks at the slot before start-up ended
  std::chrono::milliseconds refresh{30000};  // after each update, until the next
};

// The tray status task. Until the slot holds the state it looks again every slot_poll. Then,
// once: when ui.float_visible is exactly "1", shows the float window without focus (any other
// value, a missing setting or a read error leaves it hidden). Then for ever: asks the admin
// router for GET /api/overview and sets the tray status to tray_status_text of the reply (a
// router error or a reply that does not parse leaves the text as it is), then waits refresh.
// Ends only with its executor.
boost::asio::awaitable<void> run_tray_status(std::shared_ptr<Shell> shell,
                                             std::shared_ptr<FwSlot> fw, TrayStatusTimes times);

}  // namespace velkor::console
