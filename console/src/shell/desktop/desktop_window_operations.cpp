/*
 * Runs the window operations a page names against a GTK window. run_window_operation finds the
 * name in a constant table, reads the widget's GdkWindow and that window's state once, and calls
 * the entry with this snapshot and the page's argument array. Actions answer JSON null and queries
 * answer JSON values; only set_position reads its arguments.
 */
#include "console/src/shell/desktop/desktop_window_operations.h"

#include <utility>

namespace velkor::console {
namespace {

using nlohmann::json;
using Answer = std::expected<json, std::string>;

// What an operation sees: the window, its toolkit handles and its state when the call came.
struct Target {
  const WindowTarget& window;
  GtkWindow* gtk;
  GdkWindow* gdk;  // null while the window is not realized
  // The state as read at call time; it is empty when gdk is null, so is_minimized then answers
  // false.
  GdkWindowState state;
};

using Operation = Answer (*)(const Target&, const json& args);

constexpr std::pair<std::string_view, Operation> kOperations[] = {
    {"show",
     [](const Target& t, const json&) -> Answer {
       gtk_window_deiconify(t.gtk);
       // Deiconifying first restores a minimized window before it is presented and focused.
       gtk_window_present(t.gtk);
       return nullptr;
     }},
    {"close",
     [](const Target& t, const json&) -> Answer {
       // The same as the system's close request: "main" hides (and, where no tray can be seen,
       // the program ends), "float" goes.
       GdkEvent* event = gdk_event_new(GDK_DELETE);
       // gdk_event_free drops a reference to the event's window, so one is taken here to balance
       // it.
       if (t.gdk) event->any.window = GDK_WINDOW(g_object_ref(t.gdk));
       event->any.send_event = TRUE;
       gtk_main_do_event(event);
       gdk_event_free(event);
       // An unrealized window has no GdkWindow, so the event names no window and reaches no
       // handler. A non-main window is then destroyed directly; main gets no effect.
       if (!t.window.main && t.gdk == nullptr) gtk_widget_destroy(t.window.widget);
       return nullptr;
     }},
    {"maximize",
     [](const Target& t, const json&) -> Answer {
       gtk_window_maximize(t.gtk);
       return nullptr;
     }},
    {"unmaximize",
     [](const Target& t, const json&) -> Answer {
       gtk_window_unmaximize(t.gtk);
       return nullptr;
     }},
    {"toggle_maximize",
     [](const Target& t, const json&) -> Answer {
       if (gtk_window_is_maximized(t.gtk)) {
         gtk_window_unmaximize(t.gtk);
       } else {
         gtk_window_maximize(t.gtk);
       }
       return nullptr;
     }},
    {"minimize",
     [](const Target& t, const json&) -> Answer {
       gtk_window_iconify(t.gtk);
       return nullptr;
     }},
    {"start_dragging",
     [](const Target& t, const json&) -> Answer {
       GdkDisplay* display = gtk_widget_get_display(t.window.widget);
       GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
       int x = 0;
       int y = 0;
       // The pointer position is in root-window coordinates, as begin_move_drag expects, and the
       // drag uses button 1.
       gdk_device_get_position(pointer, nullptr, &x, &y);
       gtk_window_begin_move_drag(t.gtk, 1, x, y, GDK_CURRENT_TIME);
       return nullptr;
     }},
    {"set_position",
     [](const Target& t, const json& args) -> Answer {
       // The position is the first element of the argument array, such as [{"x": 100, "y": 40}]; a
       // missing or non-array argument reads as null and fails the check.
       const json& at = args.is_array() && !args.empty() ? args[0] : json();
       if (!at.is_object() || !at.value("x", json()).is_number() ||
           !at.value("y", json()).is_number()) {
         return std::unexpected(std::string("窗口位置参数不符"));
       }
       // get<int> truncates fractional numbers: an x of 10.7 moves the window to 10.
       gtk_window_move(t.gtk, at["x"].get<int>(), at["y"].get<int>());
       return nullptr;
     }},
    {"is_maximized",
     [](const Target& t, const json&) -> Answer {
       return json(static_cast<bool>(gtk_window_is_maximized(t.gtk)));
     }},
    {"is_minimized",
     [](const Target& t, const json&) -> Answer {
       return json((t.state & GDK_WINDOW_STATE_ICONIFIED) != 0);
     }},
    {"is_focused",
     [](const Target& t, const json&) -> Answer {
       return json(static_cast<bool>(gtk_window_is_active(t.gtk)));
     }},
    {"is_visible",
     [](const Target& t, const json&) -> Answer {
       return json(static_cast<bool>(gtk_widget_get_visible(t.window.widget)));
     }},
    {"position",
     [](const Target& t, const json&) -> Answer {
       int x = 0;
       int y = 0;
       gtk_window_get_position(t.gtk, &x, &y);
       return json{{"x", x}, {"y", y}};
     }},
    {"size",
     [](const Target& t, const json&) -> Answer {
       int width = 0;
       int height = 0;
       gtk_window_get_size(t.gtk, &width, &height);
       return json{{"width", width}, {"height", height}};
     }},
    {"current_monitor",
     [](const Target& t, const json&) -> Answer {
       GdkDisplay* display = gtk_widget_get_display(t.window.widget);
       // An unrealized window reports the primary monitor. With no monitor at all the answer is
       // JSON null, and a monitor without a model name gives a null name.
       GdkMonitor* monitor = t.gdk ? gdk_display_get_monitor_at_window(display, t.gdk)
                                   : gdk_display_get_primary_monitor(display);
       if (monitor == nullptr) return nullptr;
       GdkRectangle area{};
       gdk_monitor_get_geometry(monitor, &area);
       const char* model = gdk_monitor_get_model(monitor);
       return json{{"name", model ? json(model) : json(nullptr)},
                   {"position", {{"x", area.x}, {"y", area.y}}},
                   {"size", {{"width", area.width}, {"height", area.height}}},
                   {"scale_factor", gdk_monitor_get_scale_factor(monitor)}};
     }},
};

}  // namespace

Answer run_window_operation(const WindowTarget& target, std::string_view op, const json& args) {
  // A linear search of the table; a name that is not in it reaches the error after the loop.
  for (const auto& [name, operation] : kOperations) {
    if (name != op) continue;
    GdkWindow* gdk = gtk_widget_get_window(target.widget);
    const Target t{.window = target,
                   .gtk = GTK_WINDOW(target.widget),
                   .gdk = gdk,
                   .state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{}};
    return operation(t, args);
  }
  return std::unexpected("未知的窗口操作: " + std::string(op));
}

}  // namespace velkor::console
