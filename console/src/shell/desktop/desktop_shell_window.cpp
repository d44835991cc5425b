/*
 * Sets up the desktop shell's web side and its two windows. build() makes one WebKit context whose
 * site data and cache live under options.webview_data and registers the shell's custom scheme on
 * it. It then builds "main" and "float" in that order, and finally the tray. Each window gets a
 * random key, a GTK toplevel sized to the monitor's work area, and a web view. The view has the
 * bridge script injected, a reply-capable message handler, a navigation policy and a load handler
 * that delivers the startup outcome. Every signal handler holds the shell weakly plus the window's
 * label, and looks the window up again on each call.
 */
#include <fmt/format.h>

#include "console/src/shell/desktop/desktop_shell_bridge.h"
#include "console/src/shell/desktop/desktop_shell_impl.h"
#include "console/src/shell/random_secret.h"
#include "console/src/shell/window_size.h"
#include "core/log.h"

namespace velkor::console {
using namespace desktop_shell_detail;

namespace {

// The work area of the monitor a new window opens on (the primary one, else the first), in the
// toolkit's logical pixels; 0 x 0 when the display names no monitor.
WindowSize first_work_area(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // A display may report no primary monitor; the first listed one is used then, and with none
  // listed the size stays 0 x 0.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

const WindowLook kMainLook{
    "main", "/index.html", "VelkorBot",
    1240,   800,           std::pair{980, 640},
    true,   true,          false,
    false,  true,          GdkRGBA{0x0B / 255.0, 0x0F / 255.0, 0x17 / 255.0, 1.0}};
const WindowLook kFloatLook{"float", "/float.html", "Velkor 悬浮窗", 160,
                            52,      std::nullopt,  false,           false,
                            true,    true,          false,           std::nullopt};

}  // namespace

// Any failure stops the build at that point: a failing window leaves the later window and the tray
// unbuilt, and the error is returned as is.
core::Result<void> GtkDesktopShell::Impl::build() {
  std::error_code ec;
  fs::create_directories(options.webview_data, ec);
  const std::string data = options.webview_data.string();
  const std::string cache = (options.webview_data / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager, so only this function's reference is
  // dropped here.
  g_object_unref(manager);
  const std::string scheme(kDesktopScheme);
  // Like every handler the toolkit keeps, the scheme's holds the shell weakly: the windows
  // outlive the shell object, and a request that comes after it is gone is refused.
  webkit_web_context_register_uri_scheme(
      web_context, scheme.c_str(), &Impl::serve_asset, new std::weak_ptr<Impl>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Marking the scheme secure and CORS-enabled lets its pages run as secure contexts and lets
  // requests to it pass cross-origin checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  for (const auto* look : {&kMainLook, &kFloatLook}) {
    if (auto built = build_window(*look); !built) return built;
  }
  return build_tray();
}

core::Result<void> GtkDesktopShell::Impl::build_window(const WindowLook& look) {
  // The map entry is created, with its label, before anything can fail, so a failed build still
  // leaves an entry that has no window or view.
  Window& w = windows[std::string(look.label)];
  w.label = std::string(look.label);
  auto key = random_hex_secret();
  if (!key) {
    return std::unexpected(
        core::Error::failed(fmt::format("窗口 {} 的通信密钥无法生成", look.label)));
  }
  w.key = std::move(*key);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) {
    return std::unexpected(core::Error::failed(fmt::format("窗口 {} 创建失败", look.label)));
  }
  w.window = window;
  GtkWindow* gw = GTK_WINDOW(window);
  gtk_window_set_title(gw, std::string(look.title).c_str());
  // A look without a minimum size passes 0 x 0, and the fitted size comes back in fitted.size and
  // fitted.minimum.
  const WindowSize minimum =
      look.min_size ? WindowSize{look.min_size->first, look.min_size->second} : WindowSize{};
  const FittedWindowSize fitted =
      fit_into_work_area({look.width, look.height}, minimum, first_work_area(window));
  gtk_window_set_default_size(gw, fitted.size.width, fitted.size.height);
  // Geometry hints are set only for looks that have a minimum; otherwise GTK's own minimum
  // applies.
  if (look.min_size) {
    GdkGeometry hints{};
    hints.min_width = fitted.minimum.width;
    hints.min_height = fitted.minimum.height;
    gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(gw, look.resizable);
  gtk_window_set_decorated(gw, FALSE);
  gtk_window_set_keep_above(gw, look.always_on_top);
  gtk_window_set_skip_taskbar_hint(gw, !look.task_bar);
  gtk_window_set_skip_pager_hint(gw, !look.task_bar);
  // Windows that cannot be resized get the utility type hint.
  if (!look.resizable) gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_UTILITY);
  // Transparency needs an RGBA visual, which is used only when the screen offers one, and
  // app-paintable so GTK does not paint its own background over the page.
  if (look.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
  }
  // The icon pixels are RGBA with 8 bits per channel and alpha, 4 bytes per pixel: a 32-pixel-wide
  // icon has rows of 128 bytes. g_bytes_new_static does not copy them, so context.default_icon
  // must stay alive as long as the icon does.
  if (!context.default_icon.rgba.empty()) {
    GBytes* pixels =
        g_bytes_new_static(context.default_icon.rgba.data(), context.default_icon.rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(context.default_icon.width),
                                                static_cast<int>(context.default_icon.height),
                                                static_cast<int>(context.default_icon.width * 4));
    g_bytes_unref(pixels);
    gtk_window_set_icon(gw, icon);
    g_object_unref(icon);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string handler(kDesktopMessageHandler);
  // The handler is registered in the default script world, the world the page's own scripts run
  // in.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  // The bridge carries this window's label and key. It runs in the top frame only, before any page
  // script, and only on addresses under the shell's origin; the allow list must end with a null
  // pointer.
  const std::string bridge = desktop_shell_bridge_script(look.label, context, w.key);
  const std::string allowed = std::string(kDesktopOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // Every view shares one web context but has its own content manager; once the view holds it,
  // this function's reference is dropped.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  w.view = view;
  const GdkRGBA clear{0, 0, 0, 0};
  // A look without a background color gets a fully transparent one.
  webkit_web_view_set_background_color(view, look.background ? &*look.background : &clear);

  // Handlers carry the shell weakly and a label, never a Window pointer. A handler that fires
  // after the shell is gone, or for a label with no window, does nothing.
  struct Link {
    std::weak_ptr<Impl> impl;
    std::string label;
  };
  auto* link = new Link{weak_from_this(), w.label};
  g_signal_connect_data(
      content, ("script-message-with-reply-received::" + handler).c_str(),
      G_CALLBACK((+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                      gpointer data) -> gboolean {
        auto* l = static_cast<Link*>(data);
        const auto impl = l->impl.lock();
        Window* w = impl ? impl->find(l->label) : nullptr;
        // FALSE tells WebKit the message was not taken; TRUE means on_message owns the reply.
        if (w == nullptr) return FALSE;
        impl->on_message(*w, value, reply);
        return TRUE;
      })),
      link, [](gpointer data, GClosure*) { delete static_cast<Link*>(data); },
      static_cast<GConnectFlags>(0));
  // Pages never leave the shell's origin, and never open windows of their own.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK((+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     // Responses are left to WebKit's default; only new-window and navigation
                     // decisions are judged here.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri =
                         webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     const std::string_view target = uri == nullptr ? "" : uri;
                     // Only addresses under the origin followed by "/" load. The slash keeps a
                     // host whose name merely begins with the origin's text from matching, and
                     // anything else, an empty address included, is ignored.
                     if (target.starts_with(std::string(kDesktopOrigin) + "/")) return FALSE;
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   })),
                   nullptr);
  auto* load_link = new Link{weak_from_this(), w.label};
  g_signal_connect_data(
      view, "load-changed", G_CALLBACK((+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // Only a finished load counts. Each one, a reload included, delivers the outcome again.
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto* l = static_cast<Link*>(data);
        const auto impl = l->impl.lock();
        Window* w = impl ? impl->find(l->label) : nullptr;
        if (w == nullptr) return;
        // loaded is set before delivering, and the float's move reports check it. The outcome is
        // copied under the shell's mutex so that deliver runs without holding it.
        w->loaded = true;
        std::optional<std::pair<std::string, json>> outcome;
        {
          std::lock_guard lock(impl->mutex);
          outcome = impl->startup_outcome;
        }
        if (outcome) impl->deliver(*w, outcome->first, outcome->second);
      })),
      load_link, [](gpointer data, GClosure*) { delete static_cast<Link*>(data); },
      static_cast<GConnectFlags>(0));

  if (look.label == kMainWindow) {
    // Closing the console hides it: the program keeps running in the tray. Where no tray can be
    // seen (no status-notifier host runs at the time), nothing would bring the console back:
    // the program then ends as on a stop signal.
    auto* closing = new Link{weak_from_this(), w.label};
    g_signal_connect_data(
        window, "delete-event",
        G_CALLBACK((+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
          // The widget is hidden first. Returning TRUE stops GTK's default handling, so the window
          // is never destroyed this way.
          gtk_widget_hide(widget);
          const auto impl = static_cast<Link*>(data)->impl.lock();
          if (impl && !status_notifier_host_running()) {
            log::info(kTarget, std::string(kClosedWithoutTray));
            impl->request_exit(0);
          }
          return TRUE;
        })),
        closing, [](gpointer data, GClosure*) { delete static_cast<Link*>(data); },
        static_cast<GConnectFlags>(0));
  } else {
    // When another window is destroyed, its entry stays in the map with both handles cleared, so
    // later lookups see no widget to act on.
    auto* gone = new Link{weak_from_this(), w.label};
    g_signal_connect_data(
        window, "destroy", G_CALLBACK((+[](GtkWidget*, gpointer data) {
          auto* l = static_cast<Link*>(data);
          const auto impl = l->impl.lock();
          if (!impl) return;
          auto it = impl->windows.find(l->label);
          if (it != impl->windows.end()) {
            it->second.window = nullptr;
            it->second.view = nullptr;
          }
        })),
        gone, [](gpointer data, GClosure*) { delete static_cast<Link*>(data); },
        static_cast<GConnectFlags>(0));
  }
  // configure-event also fires on resizes.
  if (look.label == kFloatWindow) {
    // The float page remembers where the operator put it: each new position of the window is
    // sent to that page alone, in the units of the window's "position" and "set_position".
    auto* moved = new Link{weak_from_this(), w.label};
    g_signal_connect_data(
        window, "configure-event",
        G_CALLBACK((+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
          auto* l = static_cast<Link*>(data);
          const auto impl = l->impl.lock();
          Window* w = impl ? impl->find(l->label) : nullptr;
          // Nothing is sent before the page has loaded, and reported is left alone then, so the
          // first move after loading is still sent.
          if (w == nullptr || !w->loaded) return FALSE;
          int x = 0;
          int y = 0;
          gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
          // A configure with an unchanged position, such as a pure resize, sends nothing.
          if (w->reported == std::pair{x, y}) return FALSE;
          w->reported = std::pair{x, y};
          impl->deliver(*w, std::string(kFloatMovedEvent), json{{"x", x}, {"y", y}});
          // FALSE lets GTK's own configure handling run as well.
          return FALSE;
        })),
        moved, [](gpointer data, GClosure*) { delete static_cast<Link*>(data); },
        static_cast<GConnectFlags>(0));
  }

  // The page starts loading before the window is shown; a look that is not visible stays hidden
  // until asked.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  const std::string uri = std::string(kDesktopOrigin) + std::string(look.page);
  webkit_web_view_load_uri(view, uri.c_str());
  if (look.visible) gtk_widget_show(window);
  return {};
}
}  // namespace velkor::console
