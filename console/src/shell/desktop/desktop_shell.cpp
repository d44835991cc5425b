#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "console/src/shell/desktop/desktop_shell_bridge.h"
#include "console/src/shell/desktop/desktop_shell_gtk.h"
#include "console/src/shell/desktop/desktop_window_operations.h"
#include "console/src/shell/panel_documents.h"
#include "console/src/shell/tray_menu.h"
#include "console/src/shell/window_size.h"
#include "core/ascii.h"
#include "core/hex.h"
#include "core/log.h"

namespace velkor::console {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTarget = "velkor_console_lib";
constexpr std::string_view kTrayIconName = "velkor-tray";
constexpr std::string_view kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";
// How long a query from another thread waits for the main thread.
constexpr auto kQueryLimit = std::chrono::seconds(2);

// The thread that started the toolkit and runs its loop.
std::atomic<std::thread::id> main_thread;

// Runs `work` on the main thread: at once when called there, else queued to its loop (never
// run on the calling thread, even while the loop is not running).
void on_main(std::function<void()> work) {
  if (std::this_thread::get_id() == main_thread.load()) {
    work();
    return;
  }
  auto* heap = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A fresh secret: 64 hex digits, or nullopt when no random bytes could be had.
std::optional<std::string> random_key() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  return core::hex_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The extension of `path` in lower case, without the dot ("" when it has none).
std::string extension_of(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext.empty() ? std::string() : core::ascii_lower(std::string_view(ext).substr(1));
}

std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// JSON text that is safe inside a script.
std::string script_literal(const json& value) {
  std::string out;
  for (char c : dump(value)) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

struct WindowLook {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width;
  int height;
  std::optional<std::pair<int, int>> min_size;
  bool resizable;
  bool visible;
  bool transparent;
  bool always_on_top;
  bool task_bar;
  std::optional<GdkRGBA> background;
};

// The work area of the monitor a new window opens on (the primary one, else the first), in the
// toolkit's logical pixels; 0 x 0 when the display names no monitor.
WindowSize first_work_area(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.width, area.height};
}

const WindowLook kMainLook{"main", "/index.html", "VelkorBot", 1240, 800,
                           std::pair{980, 640}, true, true, false, false, true,
                           GdkRGBA{0x0B / 255.0, 0x0F / 255.0, 0x17 / 255.0, 1.0}};
const WindowLook kFloatLook{"float", "/float.html", "Velkor 悬浮窗", 160, 52, std::nullopt,
                            false, false, true, true, false, std::nullopt};

}  // namespace

// The shell on the toolkit; what it does to windows happens on the main thread (Impl).
class GtkDesktopShell final : public DesktopShell {
 public:
  struct Impl;
  explicit GtkDesktopShell(std::shared_ptr<Impl> impl);
  ~GtkDesktopShell() override;
  GtkDesktopShell(const GtkDesktopShell&) = delete;
  GtkDesktopShell& operator=(const GtkDesktopShell&) = delete;

  bool tray_host_present() const override;
  int run() override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void show_window(std::string_view label, bool focus) override;
  void hide_window(std::string_view label) override;
  bool has_window(std::string_view label) override;
  std::optional<bool> is_window_visible(std::string_view label) override;
  std::expected<void, std::string> popup_menu(std::string_view label,
                                              std::span<const MenuEntry> entries) override;
  void set_tray_status(std::string_view text) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  void exit(int code) override;

 private:
  std::shared_ptr<Impl> impl_;
};

// Links go to the program's opener, which checks them first.
std::expected<void, std::string> open_link(std::string_view url) {
  const auto* host = desktop_shell_host();
  if (host == nullptr) return std::unexpected(std::string("桌面界面库尚未初始化"));
  return host->open_url(url);
}

struct GtkDesktopShell::Impl : std::enable_shared_from_this<Impl> {
  Impl(ShellContext context, DesktopShellOptions options)
      : context(std::move(context)), options(std::move(options)) {}

  struct Window {
    std::string label;
    std::string key;              // the secret the window's bridge sends with every message
    GtkWidget* window = nullptr;  // null once destroyed
    WebKitWebView* view = nullptr;
    bool loaded = false;  // the first page load finished: events reach it
    std::optional<std::pair<int, int>> reported;  // the float window's last reported position
  };

  const ShellContext context;
  const DesktopShellOptions options;
  PanelDocuments panels;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, Window, std::less<>> windows;  // main thread only
  AppIndicator* indicator = nullptr;
  bool tray_host = false;
  GtkWidget* status_item = nullptr;

  std::mutex mutex;  // guards what follows
  std::optional<int> exit_code;
  bool loop_running = false;
  std::optional<std::pair<std::string, json>> startup_outcome;

  // ---- building (main thread)

  std::expected<void, std::string> build();
  std::expected<void, std::string> build_window(const WindowLook& look);
  std::expected<void, std::string> build_tray();
  static bool status_notifier_host_running();
  void add_icon_folder_to_theme() const;

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() || it->second.window == nullptr ? nullptr : &it->second;
  }

  // ---- pages (main thread)

  static void serve_asset(WebKitURISchemeRequest* request, gpointer data);
  void deliver(Window& w, std::string_view event, const json& payload);
  void on_message(Window& w, JSCValue* value, WebKitScriptMessageReply* reply);
  json window_operation(Window& w, const std::string& op, const json& args, bool& ok);
  bool granted(std::string_view permission) const {
    return std::find(context.window_permissions.begin(), context.window_permissions.end(),
                     permission) != context.window_permissions.end();
  }
  void open_file_dialog(Window& w, const json& options, WebKitScriptMessageReply* reply,
                        JSCContext* js);
};

std::expected<void, std::string> GtkDesktopShell::Impl::build() {
  std::error_code ec;
  fs::create_directories(options.webview_data, ec);
  const std::string data = options.webview_data.string();
  const std::string cache = (options.webview_data / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  const std::string scheme(kDesktopScheme);
  // Like every handler the toolkit keeps, the scheme's holds the shell weakly: the windows
  // outlive the shell object, and a request that comes after it is gone is refused.
  webkit_web_context_register_uri_scheme(
      web_context, scheme.c_str(), &Impl::serve_asset, new std::weak_ptr<Impl>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  for (const auto* look : {&kMainLook, &kFloatLook}) {
    if (auto built = build_window(*look); !built) return built;
  }
  return build_tray();
}

std::expected<void, std::string> GtkDesktopShell::Impl::build_window(const WindowLook& look) {
  Window& w = windows[std::string(look.label)];
  w.label = std::string(look.label);
  auto key = random_key();
  if (!key) return std::unexpected(fmt::format("窗口 {} 的通信密钥无法生成", look.label));
  w.key = std::move(*key);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return std::unexpected(fmt::format("窗口 {} 创建失败", look.label));
  w.window = window;
  GtkWindow* gw = GTK_WINDOW(window);
  gtk_window_set_title(gw, std::string(look.title).c_str());
  const WindowSize minimum =
      look.min_size ? WindowSize{look.min_size->first, look.min_size->second} : WindowSize{};
  const FittedWindowSize fitted =
      fit_into_work_area({look.width, look.height}, minimum, first_work_area(window));
  gtk_window_set_default_size(gw, fitted.size.width, fitted.size.height);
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
  if (!look.resizable) gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_UTILITY);
  if (look.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
  }
  if (!context.default_icon.rgba.empty()) {
    GBytes* pixels =
        g_bytes_new_static(context.default_icon.rgba.data(), context.default_icon.rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(
        pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(context.default_icon.width),
        static_cast<int>(context.default_icon.height),
        static_cast<int>(context.default_icon.width * 4));
    g_bytes_unref(pixels);
    gtk_window_set_icon(gw, icon);
    g_object_unref(icon);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string handler(kDesktopMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  const std::string bridge = desktop_shell_bridge_script(look.label, context, w.key);
  const std::string allowed = std::string(kDesktopOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  w.view = view;
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, look.background ? &*look.background : &clear);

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
                     if (target.starts_with(std::string(kDesktopOrigin) + "/")) return FALSE;
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   })),
                   nullptr);
  auto* load_link = new Link{weak_from_this(), w.label};
  g_signal_connect_data(
      view, "load-changed",
      G_CALLBACK((+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto* l = static_cast<Link*>(data);
        const auto impl = l->impl.lock();
        Window* w = impl ? impl->find(l->label) : nullptr;
        if (w == nullptr) return;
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
    // Closing the console only hides it: the program keeps running in the tray.
    g_signal_connect(window, "delete-event",
                     G_CALLBACK((+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(widget);
                       return TRUE;
                     })),
                     nullptr);
  } else {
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
          if (w == nullptr || !w->loaded) return FALSE;
          int x = 0;
          int y = 0;
          gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
          if (w->reported == std::pair{x, y}) return FALSE;
          w->reported = std::pair{x, y};
          impl->deliver(*w, std::string(kFloatMovedEvent), json{{"x", x}, {"y", y}});
          return FALSE;
        })),
        moved, [](gpointer data, GClosure*) { delete static_cast<Link*>(data); },
        static_cast<GConnectFlags>(0));
  }

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  const std::string uri = std::string(kDesktopOrigin) + std::string(look.page);
  webkit_web_view_load_uri(view, uri.c_str());
  if (look.visible) gtk_widget_show(window);
  return {};
}

std::expected<void, std::string> GtkDesktopShell::Impl::build_tray() {
  const auto& icon = context.default_icon;
  if (icon.rgba.empty()) return std::unexpected(std::string(kMissingWindowIcon));
  std::error_code ec;
  fs::create_directories(options.icon_folder, ec);
  const fs::path icon_file = options.icon_folder / (std::string(kTrayIconName) + ".png");
  GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(icon.width),
                                                static_cast<int>(icon.height),
                                                static_cast<int>(icon.width * 4));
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
    if (widget == nullptr) return std::unexpected(fmt::format("托盘菜单项 {} 创建失败", item.id));
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.id == "status") status_item = widget;
    if (item.kind != TrayMenuItem::Kind::kSeparator) {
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

  tray_host = status_notifier_host_running();
  add_icon_folder_to_theme();
  indicator = app_indicator_new("velkorbot", std::string(kTrayIconName).c_str(),
                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) return std::unexpected(std::string("托盘图标创建失败"));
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
  if (!listed) gtk_icon_theme_append_search_path(theme, options.icon_folder.c_str());
}

bool GtkDesktopShell::Impl::status_notifier_host_running() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  bool present = false;
  if (bus != nullptr) {
    const std::string watcher(kStatusNotifierWatcher);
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

namespace {

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers `request` with `body` of `type`; `policy`, when not empty, as its content security
// policy.
void finish_with_body(WebKitURISchemeRequest* request, std::string body, const std::string& type,
                      const std::string& policy) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// The embedded pages under the console policy (which may frame the panel path alone), and the
// panel documents the pages handed over, as they are, under the panel policy.
void GtkDesktopShell::Impl::serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock();
  if (!impl) {
    finish_with_error(request, G_IO_ERROR_CLOSED, "桌面界面已关闭");
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string_view whole = uri == nullptr ? "" : uri;
  if (!whole.starts_with(std::string(kDesktopOrigin) + "/") || path == nullptr) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "没有这个页面");
    return;
  }
  const std::string_view where = path;
  if (where.starts_with(kPanelDocumentPath)) {
    auto document = impl->panels.find(where.substr(kPanelDocumentPath.size()));
    if (!document) {
      finish_with_error(request, G_IO_ERROR_NOT_FOUND, "面板已关闭");
      return;
    }
    finish_with_body(request, *document, "text/html; charset=utf-8",
                     std::string(kPanelContentSecurityPolicy));
    return;
  }
  const EmbeddedAsset* asset = impl->context.find_asset(where);
  if (asset == nullptr) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "没有这个页面");
    return;
  }
  auto bytes = decode_asset(*asset);
  if (!bytes) {
    log::error(kTarget, bytes.error());
    finish_with_error(request, G_IO_ERROR_FAILED, bytes.error().c_str());
    return;
  }
  const std::string type(asset_content_type(asset->key));
  finish_with_body(request, std::move(*bytes), type,
                   type.starts_with("text/html")
                       ? console_policy_for_origin(impl->context.content_security_policy,
                                                   kDesktopOrigin)
                       : std::string());
}

void GtkDesktopShell::Impl::deliver(Window& w, std::string_view event, const json& payload) {
  if (w.view == nullptr || !w.loaded) return;
  const std::string script =
      fmt::format("(() => {{ const f = window[{}]; if (typeof f === 'function') f({}, {}); }})();",
                  script_literal(std::string(kDesktopEventReceiver)),
                  script_literal(std::string(event)), script_literal(payload));
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

namespace {

// Answers a script message with the JSON `value` ({ok} or {err}) in the message's script
// context `js`, on the main thread.
void answer_message(WebKitScriptMessageReply* reply, JSCContext* js, const json& value) {
  const std::string text = dump(value);
  JSCValue* result = jsc_value_new_from_json(js, text.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
}

}  // namespace

void GtkDesktopShell::Impl::on_message(Window& w, JSCValue* value,
                                       WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(value);
  const auto answer_now = [&](const json& answer) { answer_message(reply, js, answer); };
  char* text = jsc_value_to_json(value, 0);
  const json message = text == nullptr ? json() : json::parse(text, nullptr, false);
  g_free(text);
  if (!message.is_object()) {
    answer_now({{"err", "消息格式不符"}});
    return;
  }
  // Only the window's own bridge knows its key: a message from anywhere else (a frame of the
  // page posting to the raw handler) is refused.
  const auto key = message.find("key");
  if (key == message.end() || !key->is_string() || !same_key(key->get<std::string>(), w.key)) {
    answer_now({{"err", "不允许的操作"}});
    return;
  }
  const std::string kind = message.value("kind", "");
  if (kind == "invoke") {
    const auto command = message.find("command");
    json args = message.contains("args") ? message["args"] : json::object();
    if (command == message.end() || !command->is_string()) {
      answer_now({{"err", "消息格式不符"}});
      return;
    }
    if (!args.is_object()) {
      answer_now({{"err", "命令参数必须是 JSON 对象"}});
      return;
    }
    const std::string name = command->get<std::string>();
    webkit_script_message_reply_ref(reply);
    // The reply is answered exactly once, on the main thread; if the command lets go of it
    // unanswered, the page still gets an answer.
    struct Pending {
      WebKitScriptMessageReply* reply;
      JSCContext* js;
      std::atomic<bool> answered{false};
      void answer(json value) {
        if (answered.exchange(true)) return;
        on_main([reply = reply, js = js, value = std::move(value)] {
          answer_message(reply, js, value);
          webkit_script_message_reply_unref(reply);
          g_object_unref(js);
        });
      }
      ~Pending() { answer({{"err", "命令未作答"}}); }
    };
    auto pending = std::make_shared<Pending>();
    pending->reply = reply;
    pending->js = JSC_CONTEXT(g_object_ref(js));
    CommandInvocation invocation{
        .name = name,
        .args = std::move(args),
        .answer = [pending](std::expected<json, std::string> result) {
          if (result) {
            pending->answer({{"ok", std::move(*result)}});
          } else {
            pending->answer({{"err", std::move(result.error())}});
          }
        }};
    bool handled = false;
    try {
      handled = options.dispatch && options.dispatch(std::move(invocation));
    } catch (const std::exception& e) {
      log::error(kTarget, "命令派发异常", {{"command", name}, {"error", e.what()}});
      pending->answer({{"err", "命令执行失败"}});
      return;
    }
    if (!handled) pending->answer({{"err", "未知命令: " + name}});
    return;
  }
  if (kind == "window") {
    const std::string op = message.value("op", "");
    const json args = message.contains("args") ? message["args"] : json::array();
    bool ok = true;
    json result = window_operation(w, op, args, ok);
    answer_now(ok ? json{{"ok", std::move(result)}} : json{{"err", std::move(result)}});
    return;
  }
  if (kind == "open_url") {
    const std::string permission = "opener:open_url";
    if (std::find(context.window_permissions.begin(), context.window_permissions.end(),
                  permission) == context.window_permissions.end()) {
      answer_now({{"err", "不允许的操作"}});
      return;
    }
    auto opened = open_link(message.value("url", ""));
    answer_now(opened ? json{{"ok", nullptr}} : json{{"err", opened.error()}});
    return;
  }
  if (kind == "panel") {
    const std::string op = message.value("op", "");
    if (op == "open" && message.contains("html") && message["html"].is_string()) {
      auto id = panels.add(message["html"].get<std::string>());
      answer_now(id ? json{{"ok", std::string(kPanelDocumentPath) + *id}}
                    : json{{"err", "无法生成面板标识"}});
      return;
    }
    if (op == "close" && message.contains("address") && message["address"].is_string()) {
      const auto id = panel_document_id(message["address"].get<std::string>());
      if (id) panels.remove(*id);
      answer_now({{"ok", nullptr}});
      return;
    }
    answer_now({{"err", "消息格式不符"}});
    return;
  }
  if (kind == "dialog") {
    if (message.value("op", "") != "open" || !granted("dialog:open")) {
      answer_now({{"err", "不允许的操作"}});
      return;
    }
    open_file_dialog(w, message.value("options", json::object()), reply, js);
    return;
  }
  if (kind == "exit") {
    if (std::find(context.window_permissions.begin(), context.window_permissions.end(),
                  "app:exit") == context.window_permissions.end()) {
      answer_now({{"err", "不允许的操作"}});
      return;
    }
    answer_now({{"ok", nullptr}});
    {
      std::lock_guard lock(mutex);
      if (!exit_code) exit_code = 0;
    }
    // Ends the main loop once this message has been answered, as the tray's "退出" does.
    on_main([this] {
      bool running = false;
      {
        std::lock_guard lock(mutex);
        running = loop_running;
      }
      if (running && gtk_main_level() > 0) gtk_main_quit();
    });
    return;
  }
  answer_now({{"err", "消息格式不符"}});
}

// The icon picker's dialog, modal over the window: the chosen file's path, or null when the
// operator cancels. Only image files of the picker's extensions, of at most kIconFileLimit bytes.
void GtkDesktopShell::Impl::open_file_dialog(Window& w, const json& options,
                                             WebKitScriptMessageReply* reply, JSCContext* js) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      "选择图片", GTK_WINDOW(w.window), GTK_FILE_CHOOSER_ACTION_OPEN, "取消", GTK_RESPONSE_CANCEL,
      "选择", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  // The page's filters, narrowed to the picker's extensions; all of those when none is left.
  std::string name = "图片";
  std::vector<std::string> extensions;
  const json filters = options.is_object() ? options.value("filters", json::array()) : json();
  if (filters.is_array()) {
    for (const auto& filter : filters) {
      if (!filter.is_object()) continue;
      if (filter.contains("name") && filter["name"].is_string()) {
        name = filter["name"].get<std::string>();
      }
      for (const auto& ext : filter.value("extensions", json::array())) {
        if (!ext.is_string()) continue;
        const std::string lower = core::ascii_lower(ext.get<std::string>());
        if (std::ranges::find(kIconFileExtensions, lower) != kIconFileExtensions.end() &&
            std::ranges::find(extensions, lower) == extensions.end()) {
          extensions.push_back(lower);
        }
      }
    }
  }
  if (extensions.empty()) extensions.assign(kIconFileExtensions.begin(), kIconFileExtensions.end());
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, name.c_str());
  for (const auto& ext : extensions) {
    std::string pattern = "*.";
    for (char c : ext) {  // either case
      pattern += '[';
      pattern += c;
      pattern += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      pattern += ']';
    }
    gtk_file_filter_add_pattern(filter, pattern.c_str());
  }
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the filter

  struct Waiting {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::vector<std::string> extensions;
  };
  auto* waiting = new Waiting{webkit_script_message_reply_ref(reply),
                              JSC_CONTEXT(g_object_ref(js)), std::move(extensions)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK((+[](GtkDialog* d, gint response, gpointer data) {
        auto* waiting = static_cast<Waiting*>(data);
        json answer = {{"ok", nullptr}};
        if (response == GTK_RESPONSE_ACCEPT) {
          char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
          const fs::path path = chosen == nullptr ? fs::path() : fs::path(chosen);
          g_free(chosen);
          std::error_code ec;
          const bool regular = !path.empty() && fs::is_regular_file(path, ec);
          const auto size = regular ? fs::file_size(path, ec) : 0;
          if (!regular || ec) {
            answer = {{"err", "图标读取失败"}};
          } else if (std::ranges::find(waiting->extensions, extension_of(path)) ==
                     waiting->extensions.end()) {
            answer = {{"err", "仅支持 png/jpg/gif/webp/svg 图片"}};
          } else if (size > kIconFileLimit) {
            answer = {{"err", "图标超过 512KB 上限"}};
          } else {
            answer = {{"ok", path.string()}};
          }
        }
        answer_message(waiting->reply, waiting->js, answer);
        gtk_widget_destroy(GTK_WIDGET(d));
      })),
      waiting,
      [](gpointer data, GClosure*) {
        auto* waiting = static_cast<Waiting*>(data);
        webkit_script_message_reply_unref(waiting->reply);
        g_object_unref(waiting->js);
        delete waiting;
      },
      static_cast<GConnectFlags>(0));
  gtk_widget_show(dialog);
}

json GtkDesktopShell::Impl::window_operation(Window& w, const std::string& op, const json& args,
                                             bool& ok) {
  const std::string permission = "window:" + op;
  if (std::find(context.window_permissions.begin(), context.window_permissions.end(),
                permission) == context.window_permissions.end()) {
    ok = false;
    return "不允许的窗口操作: " + op;
  }
  auto answer =
      run_window_operation({.widget = w.window, .main = w.label == kMainWindow}, op, args);
  if (!answer) {
    ok = false;
    return std::move(answer.error());
  }
  return std::move(*answer);
}

// ---- GtkDesktopShell

std::expected<std::shared_ptr<DesktopShell>, std::string> create_gtk_desktop_shell(
    ShellContext context, DesktopShellOptions options) {
  main_thread.store(std::this_thread::get_id());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("桌面界面无法启动：没有可用的显示（DISPLAY）"));
  }
  auto impl = std::make_shared<GtkDesktopShell::Impl>(std::move(context), std::move(options));
  if (auto built = impl->build(); !built) return std::unexpected(built.error());
  return std::make_shared<GtkDesktopShell>(std::move(impl));
}

GtkDesktopShell::GtkDesktopShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The windows live until the process ends; the toolkit is not torn down.
GtkDesktopShell::~GtkDesktopShell() = default;

bool GtkDesktopShell::tray_host_present() const { return impl_->tray_host; }

int GtkDesktopShell::run() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->exit_code) return *impl_->exit_code;
    impl_->loop_running = true;
  }
  gtk_main();
  std::lock_guard lock(impl_->mutex);
  impl_->loop_running = false;
  return impl_->exit_code.value_or(0);
}

void GtkDesktopShell::emit(std::string_view event, const nlohmann::json& payload) {
  if (event == kFwReadyEvent || event == kFwErrorEvent) {
    std::lock_guard lock(impl_->mutex);
    impl_->startup_outcome.emplace(std::string(event), payload);
  }
  on_main([impl = impl_, event = std::string(event), payload] {
    for (auto& [label, w] : impl->windows) {
      if (w.window != nullptr) impl->deliver(w, event, payload);
    }
  });
}

void GtkDesktopShell::show_window(std::string_view label, bool focus) {
  on_main([impl = impl_, label = std::string(label), focus] {
    auto* w = impl->find(label);
    if (w == nullptr) return;
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_deiconify(window);
    if (focus) {
      gtk_window_present(window);
    } else {
      gtk_widget_show(w->window);
    }
  });
}

void GtkDesktopShell::hide_window(std::string_view label) {
  on_main([impl = impl_, label = std::string(label)] {
    if (auto* w = impl->find(label)) gtk_widget_hide(w->window);
  });
}

bool GtkDesktopShell::has_window(std::string_view label) {
  return is_window_visible(label).has_value();
}

std::optional<bool> GtkDesktopShell::is_window_visible(std::string_view label) {
  auto answer = std::make_shared<std::promise<std::optional<bool>>>();
  auto result = answer->get_future();
  on_main([impl = impl_, label = std::string(label), answer] {
    auto* w = impl->find(label);
    answer->set_value(w == nullptr ? std::nullopt
                                   : std::optional<bool>(gtk_widget_get_visible(w->window)));
  });
  if (result.wait_for(kQueryLimit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

std::expected<void, std::string> GtkDesktopShell::popup_menu(std::string_view label,
                                                             std::span<const MenuEntry> entries) {
  on_main([impl = impl_, label = std::string(label),
           entries = std::vector<MenuEntry>(entries.begin(), entries.end())] {
    auto* w = impl->find(label);
    if (w == nullptr) return;
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : entries) {
      GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                         : gtk_menu_item_new_with_label(entry.text.c_str());
      if (!entry.id.empty()) {
        g_signal_connect_data(
            item, "activate", G_CALLBACK((+[](GtkMenuItem*, gpointer data) {
              auto* pair = static_cast<std::pair<std::weak_ptr<Impl>, std::string>*>(data);
              const auto shell = pair->first.lock();
              if (shell && shell->options.on_menu) shell->options.on_menu(pair->second);
            })),
            new std::pair<std::weak_ptr<Impl>, std::string>(impl, entry.id),
            [](gpointer data, GClosure*) {
              delete static_cast<std::pair<std::weak_ptr<Impl>, std::string>*>(data);
            },
            static_cast<GConnectFlags>(0));
      }
      gtk_widget_show(item);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_menu_attach_to_widget(GTK_MENU(menu), w->window, nullptr);
    g_signal_connect(menu, "deactivate", G_CALLBACK((+[](GtkMenuShell* shell, gpointer) {
                       // Destroyed after the activated item's handler ran.
                       g_idle_add(
                           [](gpointer m) -> gboolean {
                             gtk_widget_destroy(GTK_WIDGET(m));
                             return G_SOURCE_REMOVE;
                           },
                           shell);
                     })),
                     nullptr);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
  });
  return {};
}

void GtkDesktopShell::set_tray_status(std::string_view text) {
  on_main([impl = impl_, text = std::string(text)] {
    if (impl->status_item != nullptr) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(impl->status_item), text.c_str());
    }
  });
}

std::expected<void, std::string> GtkDesktopShell::open_url(std::string_view url) {
  return open_link(url);
}

void GtkDesktopShell::exit(int code) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->exit_code) impl_->exit_code = code;
  }
  on_main([impl = impl_] {
    bool running = false;
    {
      std::lock_guard lock(impl->mutex);
      running = impl->loop_running;
    }
    if (running && gtk_main_level() > 0) gtk_main_quit();
  });
}

}  // namespace velkor::console
