// The desktop shell under a virtual display, with pages of the test's own in the asset table:
// what the pages can reach (the shell object in the top frame only, commands with their
// answers, events, the content security policy, apps' settings panels, the file dialog) and the
// windows the shell keeps.
#include "console/src/shell/desktop/desktop_shell.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "console/src/app/shell_choice.h"
#include "console/src/commands/command_dispatch.h"
#include "console/src/shell/desktop/desktop_shell_bridge.h"
#include "console/src/shell/desktop/desktop_window_operations.h"
#include "console/src/testing/console_test_support.h"
#include "testing/eventually.h"

namespace velkor::console {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velkor::test::eventually;

// How long a wait on a page may take: WebKit starts its processes and runs the page's scripts,
// which on a busy machine takes far longer than the few hundred milliseconds it takes here.
// Reached only when something is broken.
constexpr std::chrono::seconds kPageLimit{60};

std::string brotli(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  const bool ok =
      BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data()));
  EXPECT_TRUE(ok);
  out.resize(size);
  return out;
}

// The pages: index.html reports through the command "report" what it can reach; its inline
// script must never run; its frame of another page of the scheme must never load (the console
// may frame panel documents only). Its load event, which waits for the frame, reports last.
const std::map<std::string, std::string> kPages = {
    {"/float.html", R"(<!doctype html><script src="/float.js"></script>)"},
    {"/float.js",
     R"(window.__VELKOR_SHELL__.invoke('report', {float: window.__VELKOR_SHELL__.window.label});)"},
    {"/frame.html", R"(<!doctype html><script src="/frame.js"></script>)"},
    {"/frame.js",
     R"(window.parent.__VELKOR_SHELL__.invoke('report', {frame: typeof window.__VELKOR_SHELL__});)"},
    {"/index.html", R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/probe.js"></script>
<script>window.__VELKOR_SHELL__.invoke('report', {inline: true});</script>
</head><body><iframe src="/frame.html"></iframe></body></html>)"},
    {"/probe.js", R"(
const shell = window.__VELKOR_SHELL__;
const report = (what) => shell.invoke('report', what);
shell.listen('fw-ready', (m) => report({ready: m.payload}));
shell.listen('probe', (m) => report({probe: m.payload}));
shell.invoke('fw_request', {method: 'GET', path: '/api/overview', body: null})
  .then((text) => report({overview: JSON.parse(text).framework_version}))
  .catch((e) => report({overview_error: String(e)}));
shell.invoke('fw_request', {method: 'GET', path: '/api/nothing'})
  .catch((e) => report({route_error: String(e)}));
shell.invoke('no_such_command', {}).catch((e) => report({unknown: String(e)}));
window.addEventListener('load', () => report({loaded: true}));
report({label: shell.window.label, windows: shell.windows, replaced: (() => {
  try { window.__VELKOR_SHELL__ = null; } catch (e) { }
  return window.__VELKOR_SHELL__ === shell;
})()});
)"},
};

// A page that declines to go on: it reports and then asks the shell to end the program.
const std::map<std::string, std::string> kExitPages = {
    {"/float.html", R"(<!doctype html>)"},
    {"/index.html", R"(<!doctype html><script src="/exit.js"></script>)"},
    {"/exit.js", R"(
const shell = window.__VELKOR_SHELL__;
shell.invoke('report', {exit: typeof shell.app.exit}).then(() => shell.app.exit());
)"},
};

// A page that closes the main window, as the operator's click on its close button does.
const std::map<std::string, std::string> kClosePages = {
    {"/float.html", R"(<!doctype html>)"},
    {"/index.html", R"(<!doctype html><script src="/close.js"></script>)"},
    {"/close.js", R"(
window.__VELKOR_SHELL__.window.close();
)"},
};

// Both pages report when the shell has told them start-up ended (it tells a page once it counts
// it as loaded). Told to go, the float page shows its window and moves it; both pages report
// each move they are told of, and the main page each probe.
const std::map<std::string, std::string> kMovePages = {
    {"/float.html", R"(<!doctype html><script src="/move.js"></script>)"},
    {"/move.js", R"(
const shell = window.__VELKOR_SHELL__;
let asked = null;
let arrived = false;
shell.listen('float-moved', (m) => {
  shell.invoke('report', {moved: m.payload});
  if (asked && m.payload.x === asked.x && m.payload.y === asked.y) arrived = true;
});
// A move made before the shell counts the page as loaded is not reported: move again, a pixel
// further each time, until a report arrives.
const step = (n) => {
  if (arrived) return;
  asked = {x: 40 + n, y: 30};
  shell.invoke('report', {asked});
  shell.window.set_position(asked).then(() => setTimeout(() => step(n + 1), 250));
};
shell.listen('fw-ready', () => shell.invoke('report', {float_ready: true}));
shell.listen('go', () => shell.window.show().then(() => step(0)));
)"},
    {"/index.html", R"(<!doctype html><script src="/main.js"></script>)"},
    {"/main.js", R"(
const shell = window.__VELKOR_SHELL__;
shell.listen('float-moved', (m) => shell.invoke('report', {main_moved: m.payload}));
shell.listen('probe', (m) => shell.invoke('report', {main_probe: m.payload}));
shell.listen('fw-ready', () => shell.invoke('report', {main_ready: true}));
)"},
};

// The console page opens a settings-panel document, frames it and another page of the scheme; the
// panel reports to the console page what it can reach, by postMessage (its one way out). The
// console page's load event, which waits for the frame of the other page, reports too.
const std::map<std::string, std::string> kPanelPages = {
    {"/float.html", R"(<!doctype html>)"},
    {"/index.html",
     R"(<!doctype html><html><body><script src="/panel.js"></script></body></html>)"},
    {"/other.html", R"(<!doctype html><script src="/other.js"></script>)"},
    {"/other.js", R"(window.parent.__VELKOR_SHELL__.invoke('report', {other: true});)"},
    {"/panel.js", R"js(
const shell = window.__VELKOR_SHELL__;
const report = (what) => shell.invoke('report', what);
window.addEventListener('message', (event) => report({panel: event.data}));
window.addEventListener('load', () => report({loaded: true}));
const frame = (src) => {
  const f = document.createElement('iframe');
  f.src = src;
  document.body.appendChild(f);
};
const html = `<!doctype html><script>
const seen = {ran: true, origin: String(window.origin), own: typeof window.__VELKOR_SHELL__};
try { seen.parent = typeof window.parent.__VELKOR_SHELL__; } catch (e) { seen.parent = 'blocked'; }
try { seen.dom = typeof window.parent.document.body; } catch (e) { seen.dom = 'blocked'; }
const raw = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velkor;
const done = () => window.parent.postMessage(seen, '*');
if (raw) {
  raw.postMessage({kind: 'invoke', command: 'report', args: {raw: true}})
    .then((r) => { seen.raw = r; done(); }, (e) => { seen.raw = String(e); done(); });
} else {
  done();
}
</scr` + `ipt>`;
frame('/other.html');
shell.panel.open(html).then((address) => {
  report({address});
  frame(address);
}).catch((e) => report({open_error: String(e)}));
)js"},
};

// The page asks for a file three times in a row and reports each answer.
const std::map<std::string, std::string> kDialogPages = {
    {"/float.html", R"(<!doctype html>)"},
    {"/index.html", R"(<!doctype html><script src="/dialog.js"></script>)"},
    {"/dialog.js", R"js(
const shell = window.__VELKOR_SHELL__;
const ask = (n) => shell.dialog.open({multiple: false, filters: [{name: '图片', extensions: ['png', 'exe']}]})
  .then((path) => shell.invoke('report', {['pick' + n]: path}),
        (e) => shell.invoke('report', {['pick' + n]: {err: String(e)}}));
ask(1).then(() => ask(2)).then(() => ask(3));
)js"},
};

// Runs `work` on the toolkit's main loop and answers what it returned.
template <typename Work>
auto on_main_loop(Work work) {
  using Result = decltype(work());
  struct Job {
    Work work;
    std::promise<Result> done;
  };
  auto* job = new Job{std::move(work), {}};
  auto answer = job->done.get_future();
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        job->done.set_value(job->work());
        delete job;
        return G_SOURCE_REMOVE;
      },
      job);
  return answer.get();
}

// Answers the open file dialog as an operator would: chooses `file`, or cancels without one.
// False when no dialog came up (or it never showed the file) in time.
bool answer_file_dialog(const std::optional<std::filesystem::path>& file) {
  return eventually(
      [&] {
        return on_main_loop([&] {
          GList* windows = gtk_window_list_toplevels();
          GtkWidget* dialog = nullptr;
          for (GList* i = windows; i != nullptr; i = i->next) {
            auto* widget = static_cast<GtkWidget*>(i->data);
            if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) {
              dialog = widget;
            }
          }
          g_list_free(windows);
          if (dialog == nullptr) return false;
          if (!file) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return true;
          }
          char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
          const bool shown = chosen != nullptr && file->string() == chosen;
          g_free(chosen);
          if (!shown) {
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), file->c_str());
            return false;
          }
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
          return true;
        });
      },
      kPageLimit);
}

class DesktopShellPages : public ::testing::Test {
 protected:
  // The shell as the program gets it (from the library the program carries) with `pages` in its
  // asset table; the pages' commands go to dispatch(), whose console commands then reach it.
  core::Result<std::shared_ptr<DesktopShell>> open_shell(
      const std::map<std::string, std::string>& pages) {
    assets_.clear();
    for (const auto& [key, text] : pages) {
      stored_.push_back(brotli(text));
      assets_.push_back({key, stored_.back(), text.size()});
    }
    auto context = build_shell_context();
    if (!context) {
      return std::unexpected(core::Error::failed("build_shell_context: " + context.error()));
    }
    context->assets = assets_;
    DesktopShellOptions options{
        .webview_data = dir_.path() / "webview",
        .icon_folder = dir_.path() / "cache",
        .dispatch = [this](CommandInvocation i) { return dispatch(std::move(i)); }};
    auto library = DesktopShellLibrary::open();
    if (!library) return std::unexpected(core::Error::failed(library.error()));
    auto shell = library->create(std::move(*context), std::move(options));
    if (shell) {
      commands_ = {.shell = *shell, .slot = framework_.slot, .executor = framework_.executor()};
    }
    return shell;
  }

  // Collects what the pages report; hands every other command to the program's dispatcher.
  bool dispatch(CommandInvocation invocation) {
    if (invocation.name == "report") {
      {
        std::lock_guard lock(mutex_);
        reports_.push_back(invocation.args);
      }
      invocation.answer(json(nullptr));
      return true;
    }
    return dispatch_console_command(commands_, std::move(invocation));
  }

  std::optional<json> report_with(std::string_view member) {
    std::lock_guard lock(mutex_);
    for (const auto& r : reports_) {
      if (r.contains(member)) return r[std::string(member)];
    }
    return std::nullopt;
  }

  test::TempDir dir_;
  test::StartedFramework framework_{dir_.path(), test::unreachable_endpoints()};
  std::list<std::string> stored_;
  std::vector<EmbeddedAsset> assets_;
  CommandContext commands_;
  std::mutex mutex_;
  std::vector<json> reports_;
};

TEST_F(DesktopShellPages, PagesReachCommandsAndEventsThroughTheShellObjectInTheTopFrameOnly) {
  if (!display_present()) GTEST_SKIP() << "no display: run under xvfb-run";
  auto shell = open_shell(kPages);
  ASSERT_TRUE(shell) << shell.error();

  // Start-up ended before any page could listen: the pages still learn it.
  (*shell)->emit(kFwReadyEvent, nullptr);
  std::optional<bool> main_visible;
  std::optional<bool> float_visible;
  std::optional<bool> main_hidden;
  // The load event's report comes after any report of the frame's page.
  std::thread checker([&] {
    if (eventually(
            [&] {
              return report_with("overview") && report_with("float") && report_with("ready") &&
                     report_with("unknown") && report_with("route_error") && report_with("loaded");
            },
            kPageLimit)) {
      (*shell)->emit("probe", {{"n", 1}});
      eventually([&] { return report_with("probe").has_value(); }, kPageLimit);
      main_visible = (*shell)->is_window_visible(kMainWindow);
      float_visible = (*shell)->is_window_visible(kFloatWindow);
      (*shell)->hide_window(kMainWindow);
      main_hidden = (*shell)->is_window_visible(kMainWindow);
    }
    (*shell)->exit(0);
  });
  EXPECT_EQ((*shell)->run(), 0);
  checker.join();

  EXPECT_EQ(report_with("overview"), json("1.0.4"));
  EXPECT_EQ(report_with("route_error"), json("未知接口: GET /api/nothing"));
  EXPECT_EQ(report_with("unknown"), json("未知命令: no_such_command"));
  EXPECT_EQ(report_with("ready"), json(nullptr));
  EXPECT_EQ(report_with("probe"), json({{"n", 1}}));
  EXPECT_EQ(report_with("label"), json("main"));
  EXPECT_EQ(report_with("windows"), json(true));  // the pages show their window controls
  EXPECT_EQ(report_with("replaced"), json(true));
  EXPECT_EQ(report_with("float"), json("float"));
  EXPECT_EQ(report_with("frame"), std::nullopt);   // framing any path but the panels' is refused
  EXPECT_EQ(report_with("inline"), std::nullopt);  // the policy forbids inline scripts
  EXPECT_EQ(main_visible, true);
  EXPECT_EQ(float_visible, false);
  EXPECT_EQ(main_hidden, false);
  EXPECT_TRUE((*shell)->has_window(kFloatWindow));
  EXPECT_FALSE((*shell)->has_window("other"));
}

// Runs the shell until its pages end the run, or the watchdog does with 7 after kPageLimit.
int run_until_ended(DesktopShell& shell) {
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    if (!eventually([&] { return ended.load(); }, kPageLimit)) shell.exit(7);
  });
  const int code = shell.run();
  ended = true;
  watchdog.join();
  return code;
}

TEST_F(DesktopShellPages, APageEndsTheProgramThroughTheShell) {
  if (!display_present()) GTEST_SKIP() << "no display: run under xvfb-run";
  auto shell = open_shell(kExitPages);
  ASSERT_TRUE(shell) << shell.error();
  EXPECT_EQ(run_until_ended(**shell), 0);
  EXPECT_EQ(report_with("exit"), json("function"));
}

// Closing the main window ends the run with 0 where no tray can be seen (no status-notifier
// host: nothing would bring the window back); with a tray it only hides the window, and the run
// goes on until the watchdog ends it.
TEST_F(DesktopShellPages, ClosingTheMainWindowEndsTheRunOnlyWithoutATray) {
  if (!display_present()) GTEST_SKIP() << "no display: run under xvfb-run";
  auto shell = open_shell(kClosePages);
  ASSERT_TRUE(shell) << shell.error();
  const bool tray = (*shell)->tray_host_present();
  EXPECT_EQ(run_until_ended(**shell), tray ? 7 : 0)
      << (tray ? "with" : "without") << " a status-notifier host";
}

TEST_F(DesktopShellPages, TheFloatPageAloneLearnsWhereItsWindowMoved) {
  if (!display_present()) GTEST_SKIP() << "no display: run under xvfb-run";
  auto shell = open_shell(kMovePages);
  ASSERT_TRUE(shell) << shell.error();

  // A position the page asked for comes back to it.
  const auto moved_where_asked = [&] {
    std::lock_guard lock(mutex_);
    return std::ranges::any_of(reports_, [&](const json& asked) {
      return asked.contains("asked") && std::ranges::any_of(reports_, [&](const json& r) {
               return r.contains("moved") && r["moved"] == asked["asked"];
             });
    });
  };
  (*shell)->emit(kFwReadyEvent, nullptr);
  bool ready = false;
  bool moved = false;
  bool probed = false;
  std::thread checker([&] {
    // Both pages are told events before the float page moves. Events reach a page in order: a
    // move told to the main page would come before the probe.
    ready = eventually([&] { return report_with("main_ready") && report_with("float_ready"); },
                       kPageLimit);
    if (ready) {
      (*shell)->emit("go", nullptr);
      moved = eventually(moved_where_asked, kPageLimit);
    }
    if (moved) {
      (*shell)->emit("probe", {{"n", 1}});
      probed = eventually([&] { return report_with("main_probe").has_value(); }, kPageLimit);
    }
    (*shell)->exit(0);
  });
  EXPECT_EQ((*shell)->run(), 0);
  checker.join();

  EXPECT_TRUE(ready);
  EXPECT_TRUE(moved);
  EXPECT_TRUE(probed);
  EXPECT_EQ(report_with("main_moved"), std::nullopt);
}

TEST_F(DesktopShellPages, APanelDocumentRunsSandboxedAndReachesNeitherTheConsoleNorTheShell) {
  if (!display_present()) GTEST_SKIP() << "no display: run under xvfb-run";
  auto shell = open_shell(kPanelPages);
  ASSERT_TRUE(shell) << shell.error();

  // The load event's report comes after any report of the other page's frame.
  std::thread checker([&] {
    eventually(
        [&] {
          return (report_with("panel") || report_with("open_error")) && report_with("loaded");
        },
        kPageLimit);
    (*shell)->exit(0);
  });
  EXPECT_EQ((*shell)->run(), 0);
  checker.join();

  EXPECT_EQ(report_with("open_error"), std::nullopt);
  const auto address = report_with("address");
  ASSERT_TRUE(address && address->is_string());
  EXPECT_TRUE(address->get<std::string>().starts_with(kPanelDocumentPath)) << *address;
  EXPECT_EQ(address->get<std::string>().size(), kPanelDocumentPath.size() + 64);
  const auto panel = report_with("panel");
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->value("ran", false), true);      // its inline script runs
  EXPECT_EQ(panel->value("origin", ""), "null");    // sandboxed, without same-origin access
  EXPECT_EQ(panel->value("own", ""), "undefined");  // no bridge injected
  EXPECT_EQ(panel->value("parent", ""), "blocked");
  EXPECT_EQ(panel->value("dom", ""), "blocked");
  // Whatever a frame can see of the raw message handler, the shell refuses what it posts.
  if (panel->contains("raw")) {
    EXPECT_EQ((*panel)["raw"], json({{"err", "不允许的操作"}}));
  }
  EXPECT_EQ(report_with("raw"), std::nullopt);
  EXPECT_EQ(report_with("other"), std::nullopt);
}

TEST_F(DesktopShellPages, TheFileDialogAnswersAChosenIconOrNothingAndRefusesLargeFiles) {
  if (!display_present()) GTEST_SKIP() << "no display: run under xvfb-run";
  const auto small = dir_.path() / "small.png";
  const auto large = dir_.path() / "large.png";
  std::ofstream(small, std::ios::binary) << std::string(1024, 'x');
  std::ofstream(large, std::ios::binary) << std::string(kIconFileLimit + 1, 'x');
  auto shell = open_shell(kDialogPages);
  ASSERT_TRUE(shell) << shell.error();

  std::array<bool, 3> answered{};
  std::thread operator_([&] {
    answered[0] = answer_file_dialog(small) &&
                  eventually([&] { return report_with("pick1").has_value(); }, kPageLimit);
    answered[1] = answered[0] && answer_file_dialog(large) &&
                  eventually([&] { return report_with("pick2").has_value(); }, kPageLimit);
    answered[2] = answered[1] && answer_file_dialog(std::nullopt) &&
                  eventually([&] { return report_with("pick3").has_value(); }, kPageLimit);
    (*shell)->exit(0);
  });
  EXPECT_EQ((*shell)->run(), 0);
  operator_.join();

  EXPECT_EQ(answered, (std::array{true, true, true}));
  EXPECT_EQ(report_with("pick1"), json(small.string()));
  EXPECT_EQ(report_with("pick2"), json({{"err", "图标超过 512KB 上限"}}));
  EXPECT_EQ(report_with("pick3"), json(nullptr));
}

// Both windows show one small page and the pages reach no command. `stored` keeps the bytes
// the asset table points to: the shell made from it must not outlive it.
struct BarePage {
  explicit BarePage(std::string_view title)
      : page("<!doctype html><title>" + std::string(title) + "</title>"), stored(brotli(page)) {
    assets = {{"/float.html", stored, page.size()}, {"/index.html", stored, page.size()}};
  }
  BarePage(const BarePage&) = delete;
  BarePage& operator=(const BarePage&) = delete;
  DesktopShellOptions options(const std::filesystem::path& folder) const {
    return {.webview_data = folder / "webview",
            .icon_folder = folder / "cache",
            .dispatch = [](CommandInvocation i) {
              i.answer(std::unexpected(std::string("no commands here")));
              return true;
            }};
  }

  std::string page;
  std::string stored;
  std::vector<EmbeddedAsset> assets;
};

// The windows outlive the shell object (the toolkit is never torn down). Once the shell is gone,
// what its windows still ask of it is refused instead of reaching the freed shell: a page loaded
// again fails with the shell's text.
TEST(DesktopShellLifetime, WindowsThatOutliveTheirShellAreRefusedTheirPages) {
  if (!display_present()) GTEST_SKIP() << "no display: run under xvfb-run";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  test::TempDir dir;
  const BarePage bare("lifetime");
  auto context = build_shell_context();
  ASSERT_TRUE(context);
  context->assets = bare.assets;
  DesktopShellOptions options = bare.options(dir.path());

  GList* before = gtk_window_list_toplevels();
  auto library = DesktopShellLibrary::open();
  ASSERT_TRUE(library) << library.error();
  auto shell = library->create(std::move(*context), std::move(options));
  ASSERT_TRUE(shell) << shell.error();
  GList* after = gtk_window_list_toplevels();
  // The shell's new windows with pages (the tray adds a menu).
  std::vector<GtkWidget*> windows;
  for (GList* at = after; at != nullptr; at = at->next) {
    if (g_list_find(before, at->data) != nullptr || !GTK_IS_BIN(at->data)) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(at->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) windows.push_back(GTK_WIDGET(at->data));
  }
  g_list_free(before);
  g_list_free(after);
  ASSERT_EQ(windows.size(), 2u);
  WebKitWebView* view = nullptr;
  for (GtkWidget* window : windows) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
    if (uri != nullptr && std::string_view(uri).ends_with("/index.html")) {
      view = WEBKIT_WEB_VIEW(child);
    }
  }
  ASSERT_NE(view, nullptr);

  // The main loop runs on this thread while the test waits.
  const auto pumped = [](auto condition) {
    return eventually(
        [&] {
          while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
          return condition();
        },
        kPageLimit);
  };
  const auto title = [&] {
    const char* t = webkit_web_view_get_title(view);
    return std::string(t == nullptr ? "" : t);
  };
  ASSERT_TRUE(pumped([&] { return !webkit_web_view_is_loading(view) && title() == "lifetime"; }))
      << title();

  shell->reset();
  (void)pumped([] { return !g_main_context_pending(nullptr); });

  struct Outcome {
    bool finished = false;
    std::string error;
  } outcome;
  const gulong failed = g_signal_connect(
      view, "load-failed",
      G_CALLBACK((+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
        static_cast<Outcome*>(data)->error = error == nullptr ? "?" : error->message;
        return FALSE;
      })),
      &outcome);
  const gulong changed = g_signal_connect(
      view, "load-changed", G_CALLBACK((+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) static_cast<Outcome*>(data)->finished = true;
      })),
      &outcome);
  webkit_web_view_load_uri(view, (std::string(kDesktopOrigin) + "/index.html?again").c_str());
  EXPECT_TRUE(pumped([&] { return outcome.finished; }));
  EXPECT_EQ(outcome.error, "桌面界面已关闭");
  g_signal_handler_disconnect(view, failed);
  g_signal_handler_disconnect(view, changed);

  for (GtkWidget* window : windows) gtk_widget_hide(window);
  (void)pumped([] { return !g_main_context_pending(nullptr); });
}

// Without a window icon the tray cannot be built: no shell is made, and the program says only
// that; any other failure is named after "VelkorBot 运行失败: ".
// A window operation is found by its exact name; any other name is refused with the name, before
// the window is looked at (no window is needed here).
TEST(DesktopWindowOperations, ANameNotInTheTableIsRefusedWithTheName) {
  for (const std::string op : {"", "Show", "show ", "maximise", "window:show", "close_all"}) {
    const auto answer = run_window_operation({.widget = nullptr, .main = true}, op, json::array());
    ASSERT_FALSE(answer.has_value()) << "'" << op << "' answered " << answer->dump();
    EXPECT_EQ(answer.error(), "未知的窗口操作: " + op);
  }
}

TEST(DesktopShellBuild, WithoutAWindowIconTheProgramSaysSoAndNothingElse) {
  // The kind decides, never the text: a failure that happens to read like the icon's is named.
  const struct {
    core::Error error;
    std::string said;
  } cases[] = {
      {core::Error::not_found(std::string(kMissingWindowIcon)), "窗口图标缺失"},
      {core::Error::failed("界面上下文创建失败: x"), "VelkorBot 运行失败: 界面上下文创建失败: x"},
      {core::Error::failed("桌面界面无法启动：没有可用的显示（DISPLAY）"),
       "VelkorBot 运行失败: 桌面界面无法启动：没有可用的显示（DISPLAY）"},
      {core::Error::failed(std::string(kMissingWindowIcon)), "VelkorBot 运行失败: 窗口图标缺失"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_failure_text(c.error), c.said) << "for " << c.error;
  }
  if (!display_present()) GTEST_SKIP() << "no display: run under xvfb-run";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  test::TempDir dir;
  const BarePage bare("no icon");
  auto context = build_shell_context();
  ASSERT_TRUE(context) << context.error();
  context->assets = bare.assets;
  context->default_icon = {};
  auto library = DesktopShellLibrary::open();
  ASSERT_TRUE(library) << library.error();
  GList* before = gtk_window_list_toplevels();
  auto shell = library->create(std::move(*context), bare.options(dir.path()));
  // The windows made before the tray stay (the toolkit is never torn down): out of sight.
  GList* after = gtk_window_list_toplevels();
  for (GList* at = after; at != nullptr; at = at->next) {
    if (g_list_find(before, at->data) == nullptr) gtk_widget_hide(GTK_WIDGET(at->data));
  }
  g_list_free(before);
  g_list_free(after);
  ASSERT_FALSE(shell) << "a shell without a window icon was built";
  EXPECT_EQ(shell.error(), core::Error::not_found(std::string(kMissingWindowIcon)))
      << "the failure crossed the library's entry as " << shell.error();
  EXPECT_EQ(desktop_failure_text(shell.error()), "窗口图标缺失");
}

}  // namespace
}  // namespace velkor::console
