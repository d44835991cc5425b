/*
 * Answers the messages that pages in the shell's windows post to their script handler, on the main
 * thread. on_message parses the message as JSON, compares its key with the window's secret, and
 * passes it by its "kind" to one handler. Each handler answers the reply exactly once with {ok} or
 * {err}. on_invoke and open_file_dialog answer later: they hold references to the reply and the
 * script context until their answer is sent. Every action except panels and invoke is allowed only
 * if its permission is listed in context.window_permissions.
 */
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "console/src/shell/desktop/desktop_shell_impl.h"
#include "console/src/shell/desktop/desktop_window_operations.h"
#include "core/ascii.h"
#include "core/log.h"

namespace velkor::console {
using namespace desktop_shell_detail;

namespace {

// CRYPTO_memcmp takes the same time however many leading bytes match, so timing shows nothing of
// the key; a length mismatch returns false before any byte is compared.
bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The extension of `path` in lower case, without the dot ("" when it has none).
std::string extension_of(const fs::path& path) {
  // For example "Icon.PNG" gives ".PNG", then "png"; a path with no extension gives "" and matches
  // no allowed extension.
  const std::string ext = path.extension().string();
  return ext.empty() ? std::string() : core::ascii_lower(std::string_view(ext).substr(1));
}

// Answers a script message with the JSON `value` ({ok} or {err}) in the message's script
// context `js`, on the main thread.
void answer_message(WebKitScriptMessageReply* reply, JSCContext* js, const json& value) {
  const std::string text = dump(value);
  // The JSON text becomes a script value in the message's own context; the local reference is
  // dropped once the reply has been given it.
  JSCValue* result = jsc_value_new_from_json(js, text.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
}

}  // namespace

void GtkDesktopShell::Impl::on_message(Window& w, JSCValue* value,
                                       WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(value);
  const auto answer_now = [&](const json& answer) { answer_message(reply, js, answer); };
  // A null text, or text that does not parse (parse without exceptions yields a discarded value),
  // is not an object and is refused below.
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
  // A missing key, a non-string key or a different key all get the same refusal, so the answer
  // does not reveal which check failed.
  if (key == message.end() || !key->is_string() || !same_key(key->get<std::string>(), w.key)) {
    answer_now({{"err", "不允许的操作"}});
    return;
  }
  // The handler of each kind of message.
  using Handler = void (Impl::*)(Window&, const json&, WebKitScriptMessageReply*, JSCContext*);
  // Adding a kind means adding its handler here and raising the array's size to match.
  static constexpr std::array<std::pair<std::string_view, Handler>, 6> kHandlers{{
      {"invoke", &Impl::on_invoke},
      {"window", &Impl::on_window},
      {"open_url", &Impl::on_open_url},
      {"panel", &Impl::on_panel},
      {"dialog", &Impl::on_dialog},
      {"exit", &Impl::on_exit},
  }};
  // A missing "kind" becomes "", which matches no entry and is refused as malformed.
  const std::string kind = message.value("kind", "");
  const auto handler =
      std::ranges::find(kHandlers, kind, &std::pair<std::string_view, Handler>::first);
  if (handler == kHandlers.end()) {
    answer_now({{"err", "消息格式不符"}});
    return;
  }
  (this->*handler->second)(w, message, reply, js);
}

void GtkDesktopShell::Impl::on_invoke(Window&, const json& message, WebKitScriptMessageReply* reply,
                                      JSCContext* js) {
  const auto answer_now = [&](const json& answer) { answer_message(reply, js, answer); };
  const auto command = message.find("command");
  // A missing "args" counts as an empty object; any other non-object value is refused below.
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
  // Released by the answer Pending queues, together with the context reference taken below, so
  // both stay alive however long the command takes.
  webkit_script_message_reply_ref(reply);
  // The reply is answered exactly once, on the main thread; if the command lets go of it
  // unanswered, the page still gets an answer.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::atomic<bool> answered{false};
    void answer(json value) {
      // Only the first answer counts: a late answer, the destructor's fallback, or the
      // unknown-command answer after the command already replied are all dropped here.
      if (answered.exchange(true)) return;
      on_main([reply = reply, js = js, value = std::move(value)] {
        answer_message(reply, js, value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    }
    // Runs when the last copy of the answer function is destroyed without having been called, so
    // the page is never left waiting.
    ~Pending() { answer({{"err", "命令未作答"}}); }
  };
  auto pending = std::make_shared<Pending>();
  pending->reply = reply;
  pending->js = JSC_CONTEXT(g_object_ref(js));
  CommandInvocation invocation{.name = name,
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
    // An empty dispatch counts as not handled. After an exception the error answer wins, and
    // Pending's destructor then finds the reply already answered.
    handled = options.dispatch && options.dispatch(std::move(invocation));
  } catch (const std::exception& e) {
    log::error(kTarget, "命令派发异常", {{"command", name}, {"error", e.what()}});
    pending->answer({{"err", "命令执行失败"}});
    return;
  }
  if (!handled) pending->answer({{"err", "未知命令: " + name}});
}

void GtkDesktopShell::Impl::on_window(Window& w, const json& message,
                                      WebKitScriptMessageReply* reply, JSCContext* js) {
  const auto answer_now = [&](const json& answer) { answer_message(reply, js, answer); };
  const std::string op = message.value("op", "");
  // Window operations default to an empty argument array, unlike invoke's empty object.
  const json args = message.contains("args") ? message["args"] : json::array();
  bool ok = true;
  // On failure window_operation clears ok and returns the error text as its result.
  json result = window_operation(w, op, args, ok);
  answer_now(ok ? json{{"ok", std::move(result)}} : json{{"err", std::move(result)}});
}

void GtkDesktopShell::Impl::on_open_url(Window&, const json& message,
                                        WebKitScriptMessageReply* reply, JSCContext* js) {
  const auto answer_now = [&](const json& answer) { answer_message(reply, js, answer); };
  const std::string permission = "opener:open_url";
  if (std::find(context.window_permissions.begin(), context.window_permissions.end(), permission) ==
      context.window_permissions.end()) {
    answer_now({{"err", "不允许的操作"}});
    return;
  }
  // A missing "url" passes "" on, so the page gets open_link's own error text.
  auto opened = open_link(message.value("url", ""));
  answer_now(opened ? json{{"ok", nullptr}} : json{{"err", opened.error()}});
}

void GtkDesktopShell::Impl::on_panel(Window&, const json& message, WebKitScriptMessageReply* reply,
                                     JSCContext* js) {
  const auto answer_now = [&](const json& answer) { answer_message(reply, js, answer); };
  const std::string op = message.value("op", "");
  // The answer is the panel's address, kPanelDocumentPath followed by the new id; when no id can
  // be made the page gets an error.
  if (op == "open" && message.contains("html") && message["html"].is_string()) {
    auto id = panels.add(message["html"].get<std::string>());
    answer_now(id ? json{{"ok", std::string(kPanelDocumentPath) + *id}}
                  : json{{"err", "无法生成面板标识"}});
    return;
  }
  if (op == "close" && message.contains("address") && message["address"].is_string()) {
    // Closing an address that is not a panel's, or whose panel is already gone, still answers ok.
    const auto id = panel_document_id(message["address"].get<std::string>());
    if (id) panels.remove(*id);
    answer_now({{"ok", nullptr}});
    return;
  }
  answer_now({{"err", "消息格式不符"}});
}

void GtkDesktopShell::Impl::on_dialog(Window& w, const json& message,
                                      WebKitScriptMessageReply* reply, JSCContext* js) {
  const auto answer_now = [&](const json& answer) { answer_message(reply, js, answer); };
  // Any op other than "open", and "open" without dialog:open, gets the same refusal.
  if (message.value("op", "") != "open" || !granted("dialog:open")) {
    answer_now({{"err", "不允许的操作"}});
    return;
  }
  // A missing "options" becomes an empty object; the reply is answered when the dialog responds,
  // not here.
  open_file_dialog(w, message.value("options", json::object()), reply, js);
}

void GtkDesktopShell::Impl::on_exit(Window&, const json&, WebKitScriptMessageReply* reply,
                                    JSCContext* js) {
  const auto answer_now = [&](const json& answer) { answer_message(reply, js, answer); };
  if (std::find(context.window_permissions.begin(), context.window_permissions.end(), "app:exit") ==
      context.window_permissions.end()) {
    answer_now({{"err", "不允许的操作"}});
    return;
  }
  // The page is answered before the loop is ended. A code set earlier, for example by
  // request_exit, is kept rather than replaced with 0.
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
    // gtk_main_quit is called only while the run loop is recorded as running and a gtk_main is
    // active, so nothing happens before run() starts or after it ends.
    if (running && gtk_main_level() > 0) gtk_main_quit();
  });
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
  // If the page gives no filters, or only extensions the picker does not accept, every picker
  // extension is offered.
  if (extensions.empty()) extensions.assign(kIconFileExtensions.begin(), kIconFileExtensions.end());
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, name.c_str());
  for (const auto& ext : extensions) {
    std::string pattern = "*.";
    // For "png" the pattern is "*.[pP][nN][gG]"; a character without an upper case, such as a
    // digit, is simply repeated in its bracket.
    for (char c : ext) {  // either case
      pattern += '[';
      pattern += c;
      pattern += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      pattern += ']';
    }
    gtk_file_filter_add_pattern(filter, pattern.c_str());
  }
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the filter

  // Owns its own references to the reply and the context, plus the allowed extensions. They are
  // released by the destroy notify below when the handler is disconnected, which happens when the
  // dialog is destroyed.
  struct Waiting {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::vector<std::string> extensions;
  };
  auto* waiting = new Waiting{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js)),
                              std::move(extensions)};
  g_signal_connect_data(
      dialog, "response", G_CALLBACK((+[](GtkDialog* d, gint response, gpointer data) {
        auto* waiting = static_cast<Waiting*>(data);
        json answer = {{"ok", nullptr}};
        // Cancelling or closing the dialog any other way answers ok with null.
        if (response == GTK_RESPONSE_ACCEPT) {
          char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
          const fs::path path = chosen == nullptr ? fs::path() : fs::path(chosen);
          g_free(chosen);
          std::error_code ec;
          // The chosen file is checked again here: it must be a regular file, carry an allowed
          // extension and be no larger than kIconFileLimit. Any error reading its status or size
          // gives "图标读取失败".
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
        // Destroying the dialog frees `waiting` through the destroy notify, so `waiting` must not
        // be touched after this line.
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
  // Each operation needs its own permission, for example op "minimize" needs "window:minimize";
  // the refusal names the op.
  const std::string permission = "window:" + op;
  if (std::find(context.window_permissions.begin(), context.window_permissions.end(), permission) ==
      context.window_permissions.end()) {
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
}  // namespace velkor::console
