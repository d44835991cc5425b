/*
 * Reads each command's JSON argument object into its record and implements the gateway, float
 * window and stub updater commands. An ArgReader is made for one read and its typed getters are
 * called once per member. result() then returns either the filled record or the first error any
 * getter recorded. Getters keep going after a failure and return defaults, which result()
 * discards. fw_request and float_show look the framework state up in the slot on each call and act
 * differently before and after it is published.
 */
#include "console/src/commands/commands.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "console/src/commands/admin_requests.h"
#include "store/settings.h"
#include "store/store.h"

namespace velkor::console {
namespace {

using nlohmann::json;

// Reads the members of one command's argument object; the first failure is kept.
class ArgReader {
 public:
  // Holds a reference to args, so the reader must not outlive the JSON; each read_*_args uses it
  // within one call.
  ArgReader(std::string_view command, const json& args) : command_(command), args_(args) {}

  // A missing member and a non-string member both fail and return an empty string; a later failure
  // never replaces the first message.
  std::string text(std::string_view name) {
    const json* v = member(name);
    if (!v) {
      fail(fmt::format("命令 {} 缺少参数 {}", command_, name));
      return {};
    }
    if (!v->is_string()) {
      fail(wrong_type(name, "字符串"));
      return {};
    }
    return v->get<std::string>();
  }

  // Absent and null both read as none.
  std::optional<std::string> optional_text(std::string_view name) {
    const json* v = member(name);
    // Null is tested before the type, so {"body": null} gives no value rather than a type error.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      fail(wrong_type(name, "字符串或 null"));
      return std::nullopt;
    }
    return v->get<std::string>();
  }

  // Follows the same rules as text, for a JSON boolean; the string "true" is a type error, not
  // true.
  bool boolean(std::string_view name) {
    const json* v = member(name);
    if (!v) {
      fail(fmt::format("命令 {} 缺少参数 {}", command_, name));
      return false;
    }
    if (!v->is_boolean()) {
      fail(wrong_type(name, "布尔值"));
      return false;
    }
    return v->get<bool>();
  }

  // Called last: an error from any earlier getter wins over the record, whose failing members hold
  // defaults.
  template <class Args>
  std::expected<Args, std::string> result(Args args) {
    if (error_) return std::unexpected(std::move(*error_));
    return args;
  }

 private:
  // A value that is not an object has no members.
  const json* member(std::string_view name) const {
    // An array or scalar reads as every member missing, so [\"GET\", \"/\"] reports the first
    // required member, method, as missing.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(name);
    return it == args_.end() ? nullptr : &*it;
  }
  std::string wrong_type(std::string_view name, std::string_view type) const {
    return fmt::format("命令 {} 的参数 {} 类型不符，应为{}", command_, name, type);
  }
  // Keeps only the first failure: with method missing and path a number, the answer names method,
  // because text("method") runs first.
  void fail(std::string text) {
    if (!error_) error_ = std::move(text);
  }

  std::string_view command_;
  const json& args_;
  std::optional<std::string> error_;
};

}  // namespace

// Members are read in the record's order, which decides which error is reported when several are
// wrong.
std::expected<FwRequestArgs, std::string> read_fw_request_args(const json& args) {
  ArgReader r("fw_request", args);
  FwRequestArgs out;
  out.method = r.text("method");
  out.path = r.text("path");
  out.body = r.optional_text("body");
  return r.result(std::move(out));
}

std::expected<OpenUrlArgs, std::string> read_open_url_args(const json& args) {
  ArgReader r("open_url_native", args);
  OpenUrlArgs out{.url = r.text("url")};
  return r.result(std::move(out));
}

std::expected<FloatShowArgs, std::string> read_float_show_args(const json& args) {
  ArgReader r("float_show", args);
  FloatShowArgs out{.show = r.boolean("show")};
  return r.result(out);
}

std::expected<SelfUpdateArgs, std::string> read_self_update_args(const json& args) {
  ArgReader r("self_update", args);
  SelfUpdateArgs out;
  out.url = r.text("url");
  out.sha256 = r.optional_text("sha256");
  return r.result(std::move(out));
}

boost::asio::awaitable<CommandResult> fw_request(std::shared_ptr<FwSlot> fw, FwRequestArgs args) {
  auto state = fw->get();
  // The state is taken from the slot once; an unpublished slot answers kFrameworkStarting without
  // reaching the router.
  if (!state) co_return std::unexpected(std::string(kFrameworkStarting));
  auto answer = co_await dispatch_admin_request(std::move(state), std::move(args.method),
                                                std::move(args.path), std::move(args.body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The router's reply text becomes a JSON string, not parsed JSON, so the page parses it a second
  // time.
  co_return json(std::move(*answer));
}

CommandResult float_show(const FwSlot& fw, Shell& shell, const FloatShowArgs& args) {
  // Storing needs a published state and a store. The write's result is discarded, so a storage
  // failure does not stop the window change.
  if (auto state = fw.get(); state && state->admin->store) {
    (void)store::set_setting(*state->admin->store, kFloatVisibleSetting, args.show ? "1" : "0");
  }
  if (args.show) {
    // false means show without focus; float_open_main passes true.
    shell.show_window(kFloatWindow, false);
  } else {
    shell.hide_window(kFloatWindow);
  }
  return json(nullptr);
}

CommandResult float_open_main(Shell& shell) {
  shell.show_window(kMainWindow, true);
  return json(nullptr);
}

CommandResult float_menu(Shell& shell) {
  // Built once and shared by every call; the entry with an empty id and text is the separator.
  static const std::vector<MenuEntry> kEntries = {
      {.id = "f_show", .text = "显示主界面"},
      {.id = "f_hide", .text = "隐藏悬浮窗"},
      {.id = "", .text = ""},
      {.id = "f_quit", .text = "退出 Velkor"},
  };
  // Checked first, so a shell without the float window answers before any pop-up is tried.
  if (!shell.has_window(kFloatWindow)) return std::unexpected(std::string("悬浮窗不存在"));
  if (auto shown = shell.popup_menu(kFloatWindow, kEntries); !shown) {
    return std::unexpected(std::move(shown.error()));
  }
  return json(nullptr);
}

// The arguments are ignored; only the argument read in run_self_update can make this call answer
// otherwise.
CommandResult self_update(const SelfUpdateArgs&) {
  return std::unexpected(std::string(kSelfUpdateNotAvailable));
}

}  // namespace velkor::console
