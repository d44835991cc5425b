/*
 * Builds the desktop shell's tray. It writes the window icon to a PNG in the icon folder, builds a
 * GTK menu from tray_menu_items(), notes whether a status-notifier host owns its session-bus name,
 * and hands the icon name, folder and menu to an app indicator. Menu clicks reach
 * options.on_tray_menu with the item's id through a weak reference to Impl. status_item, tray_host
 * and indicator are left on Impl for the rest of the shell.
 */
#include <fmt/format.h>

#include "console/src/shell/desktop/desktop_shell_impl.h"
#include "console/src/shell/tray_menu.h"
#include "core/log.h"

namespace velkor::console {
using namespace desktop_shell_detail;

namespace {

constexpr std::string_view kTrayIconName = "velkor-tray";
constexpr std::string_view kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

}  // namespace

core::Result<void> GtkDesktopShell::Impl::build_tray() {
  const auto& icon = context.default_icon;
  // No pixels means no window icon: this is the one not_found failure, returned before any file,
  // menu or indicator is made.
  if (icon.rgba.empty()) {
    return std::unexpected(core::Error::not_found(std::string(kMissingWindowIcon)));
  }
  std::error_code ec;
  // The error is ignored; a missing folder shows up as a failed save below, which only logs.
  fs::create_directories(options.icon_folder, ec);
  const fs::path icon_file = options.icon_folder / (std::string(kTrayIconName) + ".png");
  // Static bytes are not copied, so default_icon.rgba must outlive the pixbuf. A row is width*4
  // bytes (8-bit RGBA with alpha): a 32-pixel icon has 128-byte rows.
  GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(pixels);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, icon_file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    // The menu still works without an image.
    log::warn(kTarget, "托盘图标写入失败", {{"error", error ? error->message : "?"}});
    g_clear_error(&error);
  }

  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : tray_menu_items()) {
    GtkWidget* widget = nullptr;
    const std::string text(item.text);
    switch (item.kind) {
      case TrayMenuItem::Kind::kItem:
        widget = gtk_menu_item_new_with_label(text.c_str());
        break;
      case TrayMenuItem::Kind::kCheck:
        widget = gtk_check_menu_item_new_with_label(text.c_str());
        break;
      case TrayMenuItem::Kind::kSeparator:
        widget = gtk_separator_menu_item_new();
        break;
    }
    // Null only when the kind matched none of the cases.
    if (widget == nullptr) {
      return std::unexpected(core::Error::failed(fmt::format("托盘菜单项 {} 创建失败", item.id)));
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.id == "status") status_item = widget;
    if (item.kind != TrayMenuItem::Kind::kSeparator) {
      // Each handler owns a heap pair of weak Impl and item id, deleted by the destroy notify when
      // the handler goes. The weak_ptr lets a click after Impl is freed do nothing. If Impl is not
      // owned by a shared_ptr here, weak_from_this is empty and clicks never reach the callback.
      g_signal_connect_data(
          widget, "activate", G_CALLBACK((+[](GtkMenuItem*, gpointer data) {
            auto* pair = static_cast<std::pair<std::weak_ptr<Impl>, std::string>*>(data);
            const auto impl = pair->first.lock();
            if (impl && impl->options.on_tray_menu) impl->options.on_tray_menu(pair->second);
          })),
          new std::pair<std::weak_ptr<Impl>, std::string>(weak_from_this(), std::string(item.id)),
          [](gpointer data, GClosure*) {
            delete static_cast<std::pair<std::weak_ptr<Impl>, std::string>*>(data);
          },
          static_cast<GConnectFlags>(0));
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }

  // Read once, before the indicator exists; it blocks on the session bus for up to the call's
  // timeout.
  tray_host = status_notifier_host_running();
  // Must come before app_indicator_new so the indicator's first lookup already finds the folder
  // listed.
  add_icon_folder_to_theme();
  indicator = app_indicator_new("velkorbot", std::string(kTrayIconName).c_str(),
                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return std::unexpected(core::Error::failed("托盘图标创建失败"));
  app_indicator_set_icon_theme_path(indicator, options.icon_folder.c_str());
  app_indicator_set_icon_full(indicator, std::string(kTrayIconName).c_str(), "VelkorBot");
  app_indicator_set_title(indicator, std::string(kTrayTooltip).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// The indicator needs a status-notifier host on the session bus to be seen.
// Without a status-notifier host the indicator falls back to a status icon and, on each change,
// looks for its icon folder in the default icon theme's search path; that search reads past the
// end of the path list until it meets a non-null entry unless the folder is already listed
// (libayatana-appindicator 0.5.92). The folder is listed here first, once, as the indicator
// would list it.
void GtkDesktopShell::Impl::add_icon_folder_to_theme() const {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool listed = false;
  for (gint i = 0; i < count && !listed; ++i) {
    listed = g_strcmp0(paths[i], options.icon_folder.c_str()) == 0;
  }
  g_strfreev(paths);
  // Appended only when absent, so building the tray again adds no duplicate entry.
  if (!listed) gtk_icon_theme_append_search_path(theme, options.icon_folder.c_str());
}

bool GtkDesktopShell::Impl::status_notifier_host_running() {
  GError* error = nullptr;
  // No session bus leaves present false; the error is cleared at the end.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  bool present = false;
  if (bus != nullptr) {
    const std::string watcher(kStatusNotifierWatcher);
    // Asks the bus whether any connection owns the watcher name, waiting at most 2000 ms. An error
    // or timeout gives a null reply and so false.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", watcher.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      present = owned;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  g_clear_error(&error);
  return present;
}
}  // namespace velkor::console
