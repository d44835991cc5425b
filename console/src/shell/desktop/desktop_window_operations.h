// The window operations a page of the desktop shell may ask for (show, size, current_monitor,
// ...), one entry of a table per operation name. Inside the desktop shell's library only; they
// run on the toolkit's main thread.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velkor::console {

// The window an operation acts on.
struct WindowTarget {
  GtkWidget* widget;
  bool main;  // the window "main", which a close hides (without a tray, the program ends)
};

// Runs the operation `op` with the page's arguments `args` (an array): its answer (null for an
// action), or the error text: "窗口位置参数不符" for set_position without numbers x and y,
// "未知的窗口操作: {op}" for a name that is not in the table. Checks no permission.
std::expected<nlohmann::json, std::string> run_window_operation(const WindowTarget& target,
                                                                std::string_view op,
                                                                const nlohmann::json& args);

}  // namespace velkor::console
