/*
 * Carries out the GTK desktop shell's operations, each as a closure run on the main thread through
 * on_main. on_main runs the closure at once when called there, and otherwise queues it as a
 * one-shot idle source. Impl's mutex guards exit_code, loop_running and startup_outcome, and run()
 * and request_exit() coordinate through them. Queries post a closure holding a promise and wait at
 * most kQueryLimit. Events reach a page by evaluating a script that calls its receiver function
 * with escaped JSON literals.
 */
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "console/src/shell/desktop/desktop_shell_bridge.h"
#include "console/src/shell/desktop/desktop_shell_impl.h"
#include "console/src/shell/tray_menu.h"

namespace velkor::console {
using namespace desktop_shell_detail;

namespace {

// How long a query from another thread waits for the main thread.
constexpr auto kQueryLimit = std::chrono::seconds(2);

// The thread that started the toolkit and runs its loop.
std::atomic<std::thread::id> main_thread;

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

}  // namespace

namespace desktop_shell_detail {

// Called from another thread, the closure is moved to the heap because the idle callback receives
// only a gpointer. The destroy notify deletes it once the source is removed.
void on_main(std::function<void()> work) {
  // main_thread is recorded by create_gtk_desktop_shell, so calls made on that thread run
  // synchronously.
  if (std::this_thread::get_id() == main_thread.load()) {
    work();
    return;
  }
  auto* heap = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes the closure run exactly once.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string dump(const json& value) {
  // The dump is compact (indent -1) and keeps non-ASCII characters. Invalid UTF-8 is replaced
  // rather than raising an exception.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<void, std::string> open_link(std::string_view url) {
  const auto* host = desktop_shell_host();
  // The host table is stored by the library entry, so a call made before the entry has run fails
  // with this text.
  if (host == nullptr) return std::unexpected(std::string("桌面界面库尚未初始化"));
  return host->open_url(url);
}

}  // namespace desktop_shell_detail

void GtkDesktopShell::Impl::deliver(Window& w, std::string_view event, const json& payload) {
  // An event for a window without a webview, or whose page has not finished loading, is dropped.
  if (w.view == nullptr || !w.loaded) return;
  // The script checks that window[receiver] is a function before calling it, so a page that
  // defines no receiver ignores the event. For example, "fw-ready" with {} becomes f("fw-ready",
  // {}).
  const std::string script =
      fmt::format("(() => {{ const f = window[{}]; if (typeof f === 'function') f({}, {}); }})();",
                  script_literal(std::string(kDesktopEventReceiver)),
                  script_literal(std::string(event)), script_literal(payload));
  // No callback is given, so the result and any script error are ignored.
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// ---- GtkDesktopShell

core::Result<std::shared_ptr<DesktopShell>> create_gtk_desktop_shell(ShellContext context,
                                                                     DesktopShellOptions options) {
  // The thread is recorded before anything else, so on_main calls made while building run inline.
  main_thread.store(std::this_thread::get_id());
  // Without a display, this returns an error instead of letting the toolkit abort.
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(core::Error::failed("桌面界面无法启动：没有可用的显示（DISPLAY）"));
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
    // exit_code is checked under the same lock that sets loop_running. An exit requested before
    // run() therefore returns its code without entering the loop.
    std::lock_guard lock(impl_->mutex);
    if (impl_->exit_code) return *impl_->exit_code;
    impl_->loop_running = true;
  }
  gtk_main();
  std::lock_guard lock(impl_->mutex);
  impl_->loop_running = false;
  // If the loop ended without an exit code, 0 is returned.
  return impl_->exit_code.value_or(0);
}

void GtkDesktopShell::emit(std::string_view event, const nlohmann::json& payload) {
  // The latest start-up outcome is stored, replacing any earlier one, before delivery is queued.
  if (event == kFwReadyEvent || event == kFwErrorEvent) {
    std::lock_guard lock(impl_->mutex);
    impl_->startup_outcome.emplace(std::string(event), payload);
  }
  // Event and payload are copied because the caller's views may not outlive the queued closure.
  // The shared impl keeps Impl alive until the closure runs.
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
    // The window is deiconified first so a minimised window comes back. present() also raises and
    // focuses it, while show only maps it.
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
  // A timed-out query also counts as no window.
  return is_window_visible(label).has_value();
}

std::optional<bool> GtkDesktopShell::is_window_visible(std::string_view label) {
  // The promise is shared so that a closure running after the wait has timed out still sets a live
  // promise.
  auto answer = std::make_shared<std::promise<std::optional<bool>>>();
  auto result = answer->get_future();
  on_main([impl = impl_, label = std::string(label), answer] {
    auto* w = impl->find(label);
    answer->set_value(w == nullptr ? std::nullopt
                                   : std::optional<bool>(gtk_widget_get_visible(w->window)));
  });
  // A timeout returns nullopt, just as an unknown label does.
  if (result.wait_for(kQueryLimit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The menu is built later on the main thread, so success is returned even when the label names no
// window.
std::expected<void, std::string> GtkDesktopShell::popup_menu(std::string_view label,
                                                             std::span<const MenuEntry> entries) {
  on_main([impl = impl_, label = std::string(label),
           entries = std::vector<MenuEntry>(entries.begin(), entries.end())] {
    auto* w = impl->find(label);
    if (w == nullptr) return;
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : entries) {
      // An entry with an empty id becomes a separator and gets no handler.
      GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                         : gtk_menu_item_new_with_label(entry.text.c_str());
      if (!entry.id.empty()) {
        g_signal_connect_data(
            item, "activate", G_CALLBACK((+[](GtkMenuItem*, gpointer data) {
              // Each item owns a heap pair of a weak Impl pointer and the item's id, freed by the
              // destroy notify when the handler goes. A click after the shell is gone does
              // nothing.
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
    // The menu is attached to the window so it has a parent and screen.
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
    // With no trigger event, the menu pops up at the current pointer position.
    gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
  });
  return {};
}

void GtkDesktopShell::set_tray_status(std::string_view text) {
  on_main([impl = impl_, text = std::string(text)] {
    // status_item may be null, in which case the label is not changed.
    if (impl->status_item != nullptr) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(impl->status_item), text.c_str());
    }
  });
}

std::expected<void, std::string> GtkDesktopShell::open_url(std::string_view url) {
  return open_link(url);
}

void GtkDesktopShell::exit(int code) { impl_->request_exit(code); }

void GtkDesktopShell::Impl::request_exit(int code) {
  {
    std::lock_guard lock(mutex);
    // The first code wins; later calls keep it.
    if (!exit_code) exit_code = code;
  }
  on_main([impl = shared_from_this()] {
    bool running = false;
    {
      std::lock_guard lock(impl->mutex);
      running = impl->loop_running;
    }
    // The loop is quit only if run() entered it. Otherwise run() sees exit_code and returns at
    // once.
    if (running && gtk_main_level() > 0) gtk_main_quit();
  });
}

}  // namespace velkor::console
