// The real program with the desktop shell under a virtual display and a private session bus:
// its windows as the X server sees them, its tray menu as a status-notifier host reads and
// clicks it, and the settings it keeps.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "console/src/app/shell_choice.h"
#include "console/src/commands/tray.h"
#include "console/src/shell/desktop/desktop_shell.h"
#include "console/src/shell/desktop/desktop_shell_entry.h"
#include "console/src/shell/window_size.h"
#include "console/src/testing/child_process_test_support.h"
#include "console/src/testing/console_test_support.h"
#include "store/settings.h"
#include "testing/eventually.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace velkor::console {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::read_file;
using test::read_logs;
using velkor::test::eventually;
using velkor::test::ScopedEnv;
using velkor::test::TempDir;
namespace fs = std::filesystem;

// A window the program destroys between the test's listing of the windows and its reading of
// one of them is a window no longer there, not an error: Xlib's own handler would end the test
// process for it.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The X server's view of the top-level windows.
class XView {
 public:
  // A connection can be refused for a moment while the program's own processes connect; the
  // view tries again until the usual limit.
  XView() {
    XSetErrorHandler(ignore_x_errors);
    eventually([&] { return (display_ = XOpenDisplay(nullptr)) != nullptr; });
  }
  ~XView() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  // The program's top-level window titled `title` (_NET_WM_NAME, and the class "velkor": the
  // tray's stand-in icon carries the same title), if there is one.
  std::optional<::Window> find(std::string_view title) {
    for (const auto& window : top_level()) {
      if (window.title == title && window.class_name == "velkor") return window.id;
    }
    return std::nullopt;
  }

  // Every top-level window with a title: its title, class and whether it is shown, a line each
  // (what a failure message shows of the screen).
  std::string listing() {
    std::string out;
    for (const auto& window : top_level()) {
      out += "\n  \"" + window.title + "\" class " + window.class_name +
             (viewable(window.id) ? " shown" : " not shown");
    }
    return out.empty() ? "(no window with a title)" : out;
  }

  // Whether the window titled `title` exists and is shown.
  bool shown(std::string_view title) {
    const auto window = find(title);
    return window && viewable(*window);
  }

  // The size of the window as the X server has it.
  std::optional<WindowSize> size(::Window window) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes)) return std::nullopt;
    return WindowSize{attributes.width, attributes.height};
  }

  // What a window manager sends when the user closes the window.
  void request_close(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

 private:
  struct TopLevel {
    ::Window id = 0;
    std::string title;
    std::string class_name;
  };

  // The top-level windows that have a title, bottom first. A window destroyed while it is
  // read is left out.
  std::vector<TopLevel> top_level() {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    std::vector<TopLevel> out;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
      return out;
    }
    const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    for (unsigned i = 0; i < count; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* value = nullptr;
      if (XGetWindowProperty(display_, children[i], name, 0, 1024, False, utf8, &type, &format,
                             &items, &after, &value) != Success ||
          value == nullptr) {
        continue;
      }
      TopLevel window{children[i], std::string(reinterpret_cast<char*>(value), items), {}};
      XFree(value);
      XClassHint hint{};
      if (XGetClassHint(display_, children[i], &hint)) {
        if (hint.res_name != nullptr) window.class_name = hint.res_name;
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
      out.push_back(std::move(window));
    }
    if (children != nullptr) XFree(children);
    return out;
  }

  bool viewable(::Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) &&
           attributes.map_state == IsViewable;
  }

  Display* display_ = nullptr;
};

// For as long as it lives, the screen has a work area of `area` {x, y, width, height}, as a
// window manager that keeps a panel on it announces (its check window, the hints it supports,
// the work area of the current desktop); the properties go when it ends.
class FakeWorkArea {
 public:
  explicit FakeWorkArea(std::array<long, 4> area) : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    const ::Window root = DefaultRootWindow(display_);
    check_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom check = atom("_NET_SUPPORTING_WM_CHECK");
    const std::array<Atom, 2> supported = {atom("_NET_WORKAREA"), atom("_NET_CURRENT_DESKTOP")};
    const long desktop = 0;
    set(check_, check, XA_WINDOW, &check_, 1);
    set(root, check, XA_WINDOW, &check_, 1);
    set(root, atom("_NET_SUPPORTED"), XA_ATOM, supported.data(), supported.size());
    set(root, atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL, &desktop, 1);
    set(root, atom("_NET_WORKAREA"), XA_CARDINAL, area.data(), area.size());
    XSync(display_, False);
  }
  ~FakeWorkArea() {
    if (display_ == nullptr) return;
    const ::Window root = DefaultRootWindow(display_);
    for (const char* name :
         {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED", "_NET_CURRENT_DESKTOP", "_NET_WORKAREA"}) {
      XDeleteProperty(display_, root, atom(name));
    }
    XDestroyWindow(display_, check_);
    XCloseDisplay(display_);
  }
  FakeWorkArea(const FakeWorkArea&) = delete;
  FakeWorkArea& operator=(const FakeWorkArea&) = delete;

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }
  template <typename T>
  void set(::Window window, Atom property, Atom type, const T* values, std::size_t count) {
    XChangeProperty(display_, window, property, type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values), static_cast<int>(count));
  }

  Display* display_;
  ::Window check_ = 0;
};

// A connection of the test's own to the session bus at `address`; null (and a test failure
// saying why) when it cannot be made.
GDBusConnection* connect_to_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error != nullptr) {
    ADD_FAILURE() << "the session bus at " << address << ": " << error->message;
    g_error_free(error);
  }
  return bus;
}

struct MenuItem {
  int id = 0;
  std::string label;  // "-" for a separator
  bool enabled = true;
};

// The tray menu as a status-notifier host reads it over the session bus (the dbusmenu
// protocol), and clicks on its items.
class TrayMenuReader {
 public:
  explicit TrayMenuReader(const std::string& address) : bus_(connect_to_bus(address)) {}
  ~TrayMenuReader() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // The items of the menu the program exports, once some connection on the bus exports it.
  std::optional<std::vector<MenuItem>> items() {
    if (!owner_) owner_ = find_owner();
    if (!owner_) return std::nullopt;
    GVariant* reply = call("GetLayout", g_variant_new("(iias)", 0, -1, nullptr));
    if (reply == nullptr) return std::nullopt;
    std::vector<MenuItem> out;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuItem item;
      GVariant* properties = nullptr;
      g_variant_get_child(child, 0, "i", &item.id);
      properties = g_variant_get_child_value(child, 1);
      const gchar* text = nullptr;
      if (g_variant_lookup(properties, "label", "&s", &text)) item.label = text;
      const gchar* type = nullptr;
      if (g_variant_lookup(properties, "type", "&s", &type) &&
          std::string_view(type) == "separator") {
        item.label = "-";
      }
      gboolean enabled = TRUE;
      if (g_variant_lookup(properties, "enabled", "b", &enabled)) item.enabled = enabled;
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
      out.push_back(item);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return out;
  }

  // The menu as it reads now, for failure messages.
  std::string listing() {
    const auto menu = items();
    if (!menu) return "\ntray menu: not found on the bus";
    std::string out = "\ntray menu:";
    for (const auto& item : *menu) {
      out += " [" + item.label + (item.enabled ? "]" : " (disabled)]");
    }
    return out;
  }

  // Clicks the item labelled `label`.
  bool click(std::string_view label) {
    const auto menu = items();
    if (!menu) return false;
    for (const auto& item : *menu) {
      if (item.label != label) continue;
      GVariant* reply =
          call("Event", g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0u));
      if (reply == nullptr) return false;
      g_variant_unref(reply);
      return true;
    }
    return false;
  }

 private:
  static constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/velkorbot/Menu";

  GVariant* call(const char* method, GVariant* args, const std::string* owner = nullptr) {
    return g_dbus_connection_call_sync(bus_, (owner ? *owner : *owner_).c_str(), kMenuPath,
                                       "com.canonical.dbusmenu", method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  }

  std::optional<std::string> find_owner() {
    GVariant* names = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
        nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (names == nullptr) return std::nullopt;
    std::optional<std::string> found;
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const gchar* name = nullptr;
    const std::string self = g_dbus_connection_get_unique_name(bus_);
    while (!found && g_variant_iter_next(iter, "&s", &name)) {
      const std::string candidate = name;
      if (!candidate.starts_with(":") || candidate == self) continue;
      GVariant* version = call("GetLayout", g_variant_new("(iias)", 0, 0, nullptr), &candidate);
      if (version != nullptr) {
        g_variant_unref(version);
        found = candidate;
      }
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return found;
  }

  GDBusConnection* bus_ = nullptr;
  std::optional<std::string> owner_;
};

// A status-notifier host on the bus as far as the program can tell: a connection of the test's
// owning the watcher's name while it lives. (It answers none of the watcher's calls.)
class TrayHostName {
 public:
  explicit TrayHostName(const std::string& address) : bus_(connect_to_bus(address)) {
    if (bus_ == nullptr) return;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << (error != nullptr ? error->message : "RequestName failed");
      g_clear_error(&error);
      return;
    }
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    EXPECT_EQ(outcome, 1u) << "the watcher's name was not granted";
  }
  ~TrayHostName() {
    if (bus_ == nullptr) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  TrayHostName(const TrayHostName&) = delete;
  TrayHostName& operator=(const TrayHostName&) = delete;

 private:
  GDBusConnection* bus_ = nullptr;
};

std::string bus_address(const fs::path& output) {
  std::string text = read_file(output);
  const auto end = text.find('\n');
  return end == std::string::npos ? std::string() : text.substr(0, end);
}

// A session bus of the test's own, without a status-notifier host, for the programs the test
// starts while it lives.
class SessionBus {
 public:
  explicit SessionBus(const fs::path& dir)
      : daemon_("/usr/bin/dbus-daemon", dir / "bus.txt",
                {.args = {"--session", "--nofork", "--print-address=1"}}) {
    eventually([&] { return !(address_ = bus_address(dir / "bus.txt")).empty(); });
    if (!address_.empty()) env_.set(address_);
  }
  // Empty when the bus did not start in time.
  const std::string& address() const { return address_; }

 private:
  Child daemon_;
  std::string address_;
  ScopedEnv env_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
};

// What every program these tests start runs with: its own data folder for the toolkit, and a
// QQ platform that answers nothing (no bot is configured to reach it).
struct ProgramEnvironment {
  explicit ProgramEnvironment(const fs::path& dir)
      : xdg("XDG_DATA_HOME", (dir / "xdg").string()),
        api("VELKOR_QQ_API_BASE", "http://127.0.0.1:9"),
        sandbox("VELKOR_QQ_SANDBOX_API_BASE", "http://127.0.0.1:9"),
        token("VELKOR_QQ_TOKEN_URL", "http://127.0.0.1:9/app/getAppAccessToken") {}
  ScopedEnv xdg;
  ScopedEnv api;
  ScopedEnv sandbox;
  ScopedEnv token;
};

// The executable alone in a fresh program folder, with a session bus of its own and the
// environment every program here runs with; what the program prints goes to `output`.
struct DesktopFolder {
  DesktopFolder() {
    fs::create_directories(root);
    fs::copy_file(VELKOR_PROGRAM, root / "velkor");
  }
  std::string said() const { return read_file(output); }

  TempDir dir;
  fs::path root = dir.path() / "velkor-home";
  fs::path output = dir.path() / "output.txt";
  SessionBus bus{dir.path()};
  ScopedEnv no_accessibility{"NO_AT_BRIDGE", "1"};
  ProgramEnvironment environment{dir.path()};
};

// The value of setting `key` in the database file at `path`, read by a read-only connection
// that leaves every file as it was; "(unset)" when there is none, "(unreadable: ...)" when the
// file cannot be read.
std::string read_setting_alone(const fs::path& path, const std::string& key) {
  sqlite3* db = nullptr;
  std::string value = "(unset)";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    value = std::string("(unreadable: ") + sqlite3_errmsg(db) + ")";
  } else {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM framework_config WHERE key = ?1", -1, &stmt,
                           nullptr) != SQLITE_OK) {
      value = std::string("(unreadable: ") + sqlite3_errmsg(db) + ")";
    } else {
      sqlite3_bind_text(stmt, 1, key.c_str(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      const int step = sqlite3_step(stmt);
      if (step == SQLITE_ROW) {
        value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      } else if (step != SQLITE_DONE) {
        value = std::string("(unreadable: ") + sqlite3_errmsg(db) + ")";
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return value;
}

// Stops the program with SIGTERM; it must end with exit code 0.
void expect_clean_stop(Child& program, const DesktopFolder& folder) {
  program.signal(SIGTERM);
  const auto ended = program.wait(60s);
  ASSERT_TRUE(ended) << folder.said();
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended << folder.said();
}

TEST(DesktopProgram, WindowsTrayAndTheFloatWindowSettingUnderAVirtualDisplay) {
  if (!display_present()) GTEST_SKIP() << "no display: run under xvfb-run";
  TempDir dir;
  const auto root = dir.path() / "velkor-home";
  fs::create_directories(root / "db");
  // The executable alone: it carries the desktop shell's library.
  fs::copy_file(VELKOR_PROGRAM, root / "velkor");
  {
    auto store = store::open_store(root / "db" / "velkor.db");
    ASSERT_TRUE(store) << store.error().to_string();
    ASSERT_TRUE(store::set_setting(**store, "ui.float_visible", "1"));
  }
  // Read by a read-only connection of the test's own: opening the store itself would take over
  // files the running program keeps beside its database.
  const auto read_float_visible = [&] {
    return read_setting_alone(root / "db" / "velkor.db", "ui.float_visible");
  };

  SessionBus bus(dir.path());
  const std::string address = bus.address();
  ASSERT_FALSE(address.empty()) << read_file(dir.path() / "bus.txt");
  ScopedEnv no_accessibility("NO_AT_BRIDGE", "1");
  const ProgramEnvironment environment(dir.path());
  const auto output = dir.path() / "output.txt";
  Child program(root / "velkor", output, {.args = {"--shell", "desktop"}});
  const auto said = [&] { return read_file(output); };

  XView x;
  ASSERT_TRUE(x.open());
  // What a failed step shows: the screen, the setting, what the program printed and logged.
  const auto seen = [&] {
    return "\nwindows:" + x.listing() + "\nui.float_visible: " + read_float_visible() +
           "\nprogram output:\n" + said() + "\nlogs:\n" + read_logs(root / "logs");
  };
  // The console shows, and the float window the setting remembers comes back after start-up.
  ASSERT_TRUE(eventually([&] { return x.shown("VelkorBot"); }, 60s)) << seen();
  ASSERT_TRUE(eventually([&] { return x.shown("Velkor 悬浮窗"); }, 60s)) << seen();

  TrayMenuReader tray(address);
  std::vector<MenuItem> menu;
  const std::string status = "机器人 0/0 在线 · 应用 0/0 运行";
  ASSERT_TRUE(eventually(
      [&] {
        auto items = tray.items();
        if (items) menu = *items;
        return menu.size() == 5 && menu[1].label == status;
      },
      60s))
      << seen();
  EXPECT_EQ(menu[0].label, "显示主窗口");
  EXPECT_FALSE(menu[1].enabled);
  EXPECT_EQ(menu[2].label, "悬浮窗");
  EXPECT_EQ(menu[3].label, "-");
  EXPECT_EQ(menu[4].label, "退出");

  // With a tray to be seen, closing the console hides it; the program runs on, and the tray
  // brings the console back.
  {
    const TrayHostName host(address);
    const auto main_window = x.find("VelkorBot");
    ASSERT_TRUE(main_window) << seen();
    x.request_close(*main_window);
    ASSERT_TRUE(eventually([&] { return !x.shown("VelkorBot"); })) << seen();
    EXPECT_TRUE(program.running()) << seen();
    ASSERT_TRUE(tray.click("显示主窗口")) << tray.listing() << seen();
    ASSERT_TRUE(eventually([&] { return x.shown("VelkorBot"); })) << seen();
  }

  // The tray's float item hides the float window and remembers it; and shows it again.
  ASSERT_TRUE(tray.click("悬浮窗")) << tray.listing() << seen();
  ASSERT_TRUE(eventually([&] { return !x.shown("Velkor 悬浮窗"); })) << seen();
  EXPECT_TRUE(eventually([&] { return read_float_visible() == "0"; })) << seen();
  ASSERT_TRUE(tray.click("悬浮窗")) << tray.listing() << seen();
  ASSERT_TRUE(eventually([&] { return x.shown("Velkor 悬浮窗"); })) << seen();
  EXPECT_TRUE(eventually([&] { return read_float_visible() == "1"; })) << seen();

  ASSERT_TRUE(tray.click("退出")) << tray.listing() << seen();
  const auto ended = program.wait(60s);
  ASSERT_TRUE(ended) << seen();
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended << seen();

  // No status-notifier host on this bus: said once, and the program ran regardless.
  const auto logs = read_logs(root / "logs");
  std::size_t warnings = 0;
  for (auto at = logs.find(kNoTrayHostWarning); at != std::string::npos;
       at = logs.find(kNoTrayHostWarning, at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << logs;
}

// Without a tray nothing could bring a hidden console back: closing it ends the program as a
// stop signal does, with exit code 0.
TEST(DesktopProgram, WithoutATrayClosingTheConsoleEndsTheProgram) {
  if (!display_present()) GTEST_SKIP() << "no display: run under xvfb-run";
  DesktopFolder folder;
  ASSERT_FALSE(folder.bus.address().empty()) << read_file(folder.dir.path() / "bus.txt");
  Child program(folder.root / "velkor", folder.output, {.args = {"--shell", "desktop"}});
  XView x;
  ASSERT_TRUE(x.open());
  ASSERT_TRUE(eventually([&] { return x.shown("VelkorBot"); }, 60s)) << folder.said();
  // Logging is set up once the program has said that no tray will show.
  ASSERT_TRUE(eventually(
      [&] { return read_logs(folder.root / "logs").find(kNoTrayHostWarning) != std::string::npos; },
      60s))
      << folder.said();
  const auto main_window = x.find("VelkorBot");
  ASSERT_TRUE(main_window);
  x.request_close(*main_window);
  const auto ended = program.wait(60s);
  ASSERT_TRUE(ended) << "the program still runs with neither window nor tray" << folder.said();
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended << folder.said();
  const auto logs = read_logs(folder.root / "logs");
  EXPECT_NE(logs.find(kClosedWithoutTray), std::string::npos) << logs;
  EXPECT_NE(logs.find("程序即将退出"), std::string::npos) << logs;
}

TEST(WindowSize, AWindowOpensNoLargerThanTheWorkArea) {
  struct Case {
    const char* screen;
    WindowSize wanted;
    WindowSize minimum;
    WindowSize work_area;
    FittedWindowSize fitted;
  };
  const Case cases[] = {
      {"1366 x 768 with a panel", {1240, 800}, {980, 640}, {1366, 738}, {{1240, 738}, {980, 640}}},
      {"1920 x 1080", {1240, 800}, {980, 640}, {1920, 1040}, {{1240, 800}, {980, 640}}},
      {"smaller than the minimum", {1240, 800}, {980, 640}, {800, 560}, {{800, 560}, {800, 560}}},
      {"work area not known", {1240, 800}, {980, 640}, {0, 0}, {{1240, 800}, {980, 640}}},
      {"float window, no minimum", {160, 52}, {0, 0}, {1366, 738}, {{160, 52}, {0, 0}}},
  };
  for (const auto& c : cases) {
    const auto fitted = fit_into_work_area(c.wanted, c.minimum, c.work_area);
    EXPECT_EQ(fitted, c.fitted) << c.screen << ": got " << fitted.size.width << " x "
                                << fitted.size.height << ", at least " << fitted.minimum.width
                                << " x " << fitted.minimum.height;
  }
}

// On a screen whose panels leave 1366 x 738 (a 1366 x 768 laptop with a 30 px panel), the
// console's first size keeps its foot on the screen.
TEST(DesktopProgram, TheConsoleOpensInsideASmallWorkArea) {
  if (!display_present()) GTEST_SKIP() << "no display: run under xvfb-run";
  DesktopFolder folder;
  ASSERT_FALSE(folder.bus.address().empty()) << read_file(folder.dir.path() / "bus.txt");
  const FakeWorkArea work_area({0, 30, 1366, 738});

  Child program(folder.root / "velkor", folder.output, {.args = {"--shell", "desktop"}});
  XView x;
  ASSERT_TRUE(x.open());
  ASSERT_TRUE(eventually([&] { return x.shown("VelkorBot"); }, 60s)) << folder.said();
  const auto main_window = x.find("VelkorBot");
  ASSERT_TRUE(main_window);
  const auto size = x.size(*main_window);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (WindowSize{1240, 738}))
      << "the console opened at " << size->width << " x " << size->height;
  expect_clean_stop(program, folder);
}

// The folder as an online update leaves it: the new executable alone (the update replaces
// nothing else), beside a library file of an older layout that the new program cannot use (here
// not a library at all). The desktop opens from the library the new executable carries, never
// from the file beside it.
TEST(DesktopProgram, AnUpdatedExecutableAloneOpensTheDesktopWhateverLiesBesideIt) {
  if (!display_present()) GTEST_SKIP() << "no display: run under xvfb-run";
  DesktopFolder folder;
  const auto& root = folder.root;
  std::ofstream(root / kDesktopShellLibraryName) << "a library of another build";
  ASSERT_FALSE(folder.bus.address().empty()) << read_file(folder.dir.path() / "bus.txt");

  Child program(root / "velkor", folder.output, {.args = {"--shell", "desktop"}});
  XView x;
  ASSERT_TRUE(x.open());
  ASSERT_TRUE(eventually([&] { return x.shown("VelkorBot"); }, 60s)) << folder.said();
  const std::string maps = read_file(fs::path("/proc") / std::to_string(program.pid()) / "maps");
  EXPECT_NE(maps.find("/memfd:" + std::string(kDesktopShellLibraryName)), std::string::npos)
      << maps;
  EXPECT_EQ(maps.find((root / kDesktopShellLibraryName).string()), std::string::npos) << maps;
  EXPECT_EQ(folder.said().find("桌面界面库无法加载"), std::string::npos) << folder.said();
  expect_clean_stop(program, folder);
}

// The desktop shell's library cannot be opened where a library of the toolkit is missing or
// broken (here an empty libgtk-3.so.0 found first): asked for the desktop, the program says why
// (the system's text) and suggests the browser, touching nothing; left to choose, it opens the
// console in the browser, says so on the error stream and, once logging is set up, in the log.
// Neither ever maps the toolkit.
TEST(DesktopProgram, WithoutTheToolkitTheProgramFallsBackAsABuildWithoutTheDesktop) {
  if (!display_present()) GTEST_SKIP() << "no display: run under xvfb-run";
  TempDir dir;
  const auto root = dir.path() / "velkor-home";
  fs::create_directories(root);
  fs::create_directories(dir.path() / "libs");
  fs::copy_file(VELKOR_PROGRAM, root / "velkor");
  std::ofstream(dir.path() / "libs" / "libgtk-3.so.0").flush();
  ScopedEnv libraries("LD_LIBRARY_PATH", (dir.path() / "libs").string());
  const ProgramEnvironment environment(dir.path());
  ScopedEnv port("VELKOR_WEB_PORT", "0");
  const auto output = dir.path() / "output.txt";
  const auto said = [&] { return read_file(output); };
  const std::string missing = "libgtk-3.so.0: file too short";

  {
    Child program(root / "velkor", output, {.args = {"--shell", "desktop"}});
    const auto ended = program.wait(30s);
    ASSERT_TRUE(ended) << said();
    EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1) << *ended << said();
    EXPECT_NE(said().find("桌面界面库无法加载（" + std::string(kDesktopShellLibraryName) + "）"),
              std::string::npos)
        << said();
    EXPECT_NE(said().find(missing), std::string::npos) << said();
    EXPECT_NE(said().find("--shell web"), std::string::npos) << said();
    EXPECT_FALSE(fs::exists(root / "logs"));
  }

  Child program(root / "velkor", output, {.args = {}});
  ASSERT_TRUE(
      eventually([&] { return said().find("http://127.0.0.1:") != std::string::npos; }, 60s))
      << said();
  EXPECT_NE(said().find(kDesktopShellFallbackWarning), std::string::npos) << said();
  EXPECT_NE(said().find(missing), std::string::npos) << said();
  ASSERT_TRUE(eventually(
      [&] {
        return read_logs(root / "logs").find(kDesktopShellFallbackWarning) != std::string::npos;
      },
      60s))
      << read_logs(root / "logs");
  const std::string maps = read_file(fs::path("/proc") / std::to_string(program.pid()) / "maps");
  EXPECT_EQ(maps.find("libgtk"), std::string::npos);
  EXPECT_EQ(maps.find("libwebkit2gtk"), std::string::npos);
  program.signal(SIGTERM);
  const auto ended = program.wait(60s);
  ASSERT_TRUE(ended) << said();
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended << said();
}

}  // namespace
}  // namespace velkor::console
