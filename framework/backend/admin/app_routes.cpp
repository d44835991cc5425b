/*
 * Carries out the admin routes that act on apps: the four control actions, panel calls into an
 * app, a developer app's display metadata and the bots an app is bound to. Control actions and
 * panel calls go through on_app_pool, so app code runs on the app runtime's blocking pool when one
 * is set, and control actions also run under the host's app-change lock. State that must last
 * lives in the settings table under app.disabled.<app>, app.meta.<app> and app.bind.<app>. Each
 * successful change, and every panel call to a registered app, goes into the audit ring with
 * console as the actor.
 */
#include "admin/app_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "admin/app_bindings.h"
#include "admin/bot_config.h"
#include "admin/json_body.h"
#include "core/mask.h"
#include "host/app_entry.h"
#include "host/app_host.h"
#include "host/apps.h"
#include "host/logs.h"
#include "host_calls/ffi_runtime.h"
#include "install/app_sources.h"
#include "manifest/manifest.h"
#include "store/settings.h"

namespace velkor::admin {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// A value of 1 under this prefix marks an app disabled; enabling deletes the key.
constexpr std::string_view kAppDisabledPrefix = "app.disabled.";
constexpr std::string_view kAppMetaPrefix = "app.meta.";

// For example app.meta. and demo give app.meta.demo.
std::string setting_key(std::string_view prefix, std::string_view app) {
  return fmt::format("{}{}", prefix, app);
}

// Every entry names console as its actor.
void audit(const AdminContext& context, std::string action, const std::string& app,
           std::string detail) {
  host::record_audit(*context.audit, "console", std::move(action), app, std::move(detail));
}

ApiReply load_failed(std::string_view why) {
  return reply_fail_owned(fmt::format("加载失败: {}", why));
}

// Runs `work` on the app requests' pool for blocking app work (on this thread without one) and
// awaits it; the failure text when the work ended by an exception instead of a result.
template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> on_app_pool(
    host_calls::FfiRuntime* runtime, F work) {
  // The awaiting context counts as busy while the work is away, so that a caller that runs it
  // only until it has nothing left to do still sees the answer.
  const auto busy =
      asio::prefer(co_await asio::this_coro::executor, asio::execution::outstanding_work.tracked);
  try {
    // Without a runtime the work runs inline here; an exception from the work or from the pool
    // becomes the failure text.
    if (runtime == nullptr) co_return work();
    co_return co_await runtime->run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("未知异常"));
  }
}

// An unload failure is returned as the reply and leaves no audit entry.
ApiReply stop_app(const AdminContext& context, const std::string& app) {
  if (auto unloaded = host::unload_app(*context.host, app); !unloaded) {
    return reply_fail_owned(std::move(unloaded.error()));
  }
  audit(context, "app.stop", app, "手动停止");
  return reply_ok("已停止");
}

// The mark goes first: when it cannot be stored the app keeps running, and the reply says so.
ApiReply disable_app(const AdminContext& context, const std::string& app) {
  if (auto saved = store::set_setting(*context.store, setting_key(kAppDisabledPrefix, app), "1");
      !saved) {
    return reply_fail_owned(fmt::format("保存失败: {}", saved.error().to_string()));
  }
  (void)host::unload_app(*context.host, app);
  // The unload result is ignored, since the stored mark is what counts; an app that is still
  // registered is shown as disabled.
  if (auto entry = context.host->find_app(app)) {
    host::set_app_status(entry->status_cell(), host::AppStatus::disabled());
  }
  audit(context, "app.disable", app, "卸载并持久化停用标记");
  return reply_ok("已停用（重启后仍停用）");
}

// Nothing changes before the source is known; the mark goes before the load (which would
// otherwise register the app disabled); the running copy goes before the new one comes.
ApiReply enable_app(const AdminContext& context, const std::string& app) {
  // The name is checked before it is used to find a source or to build a setting key.
  if (auto valid = manifest::validate_app_name(app); !valid) {
    return reply_fail_owned(std::move(valid.error()));
  }
  // Unlike restart, the source lookup here sets look_for_package.
  auto source = install::find_app_source(*context.host, app, /*look_for_package=*/true);
  if (!source) return load_failed(source.error());
  if (auto removed = store::delete_setting(*context.store, setting_key(kAppDisabledPrefix, app));
      !removed) {
    return reply_fail_owned(fmt::format("保存失败: {}", removed.error().to_string()));
  }
  (void)host::unload_app(*context.host, app);
  if (auto loaded = install::load_app_source(*context.host, *source); !loaded) {
    return load_failed(loaded.error());
  }
  audit(context, "app.enable", app, "清除停用标记并加载");
  return reply_ok("已启用并加载");
}

// Restart leaves the disabled mark as it is; because the unload comes before the load, a failed
// load leaves the app unloaded.
ApiReply restart_app(const AdminContext& context, const std::string& app) {
  if (auto valid = manifest::validate_app_name(app); !valid) {
    return reply_fail_owned(std::move(valid.error()));
  }
  auto source = install::find_app_source(*context.host, app, /*look_for_package=*/false);
  if (!source) return load_failed(source.error());
  (void)host::unload_app(*context.host, app);
  if (auto loaded = install::load_app_source(*context.host, *source); !loaded) {
    return load_failed(loaded.error());
  }
  audit(context, "app.restart", app, "重启完成");
  return reply_ok("已重启");
}

// The app's answer as the route's result: any JSON value (read with the request-body reader's
// limits), else the refusal.
json app_answer(const std::string& bytes) {
  // Bytes that the body reader rejects give a failure reply object in place of the app's answer.
  auto read = read_json_body(bytes);
  if (!read) return reply_fail("应用返回了非法 JSON 响应").take();
  return body_value(std::move(*read));
}

// Only an object whose ok is boolean true counts, so {"ok":"true"} or [true] is a failure; the
// result feeds only the audit text.
bool answered_ok(const json& result) {
  if (!result.is_object()) return false;
  const auto it = result.find("ok");
  return it != result.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Unknown actions are refused before the app-change lock is taken; the lock guard lives until the
// handler returns.
ApiReply control_app(const AdminContext& context, const AppBody& body) {
  using Handler = ApiReply (*)(const AdminContext&, const std::string&);
  Handler handler = nullptr;
  if (body.action == "stop") {
    handler = stop_app;
  } else if (body.action == "disable") {
    handler = disable_app;
  } else if (body.action == "enable") {
    handler = enable_app;
  } else if (body.action == "restart") {
    handler = restart_app;
  } else {
    return reply_fail_owned(
        fmt::format("未知动作: {}（enable/disable/restart/stop）", body.action));
  }
  const auto changing = context.host->lock_app_changes();
  return handler(context, body.app);
}

asio::awaitable<ApiReply> run_control_app(AdminContext context, AppBody body) {
  // The context and body are copied into the work, which may run on another thread.
  auto work = [context, body] { return control_app(context, body); };
  auto reply = co_await on_app_pool(context.app_runtime, std::move(work));
  // An exception in the action becomes a failure reply carrying its text.
  if (!reply) co_return reply_fail_owned(fmt::format("应用操作执行失败: {}", reply.error()));
  co_return std::move(*reply);
}

asio::awaitable<json> call_app_ui(AdminContext context, AppUiCallBody body) {
  // A missing app is refused before any work is queued and leaves no audit entry.
  if (!context.host->find_app(body.app)) {
    co_return reply_fail_owned(fmt::format("应用 {} 不存在", body.app)).take();
  }
  json request = json::object();
  request["action"] = body.action;
  request["data"] = std::move(body.data);
  // The app receives compact text {"action":...,"data":...}; host, name and text are captured by
  // value for the pool.
  auto work = [host = context.host, name = body.app, text = write_json(request)] {
    return host->call_app_ui_action(name, text);
  };
  auto answer = co_await on_app_pool(context.app_runtime, std::move(work));
  json result;
  // Three outcomes: the work threw, the host returned an error, or the app's bytes are read as its
  // answer.
  if (!answer) {
    result = reply_fail_owned(fmt::format("面板动作执行失败: {}", answer.error())).take();
  } else if (!*answer) {
    result = reply_fail_owned(std::move(answer->error())).take();
  } else {
    result = app_answer(**answer);
  }
  // Audited in each of the three cases, marked ok or fail by answered_ok.
  audit(context, "app.ui_call", body.app,
        fmt::format("action={} result={}", body.action, answered_ok(result) ? "ok" : "fail"));
  co_return result;
}

ApiReply set_app_meta(const AdminContext& context, const AppMetaBody& body) {
  auto entry = context.host->find_app(body.app);
  if (!entry) return reply_fail_owned(fmt::format("应用 {} 未注册", body.app));
  // Only developer apps take metadata.
  if (!entry->developer()) {
    return reply_fail("打包应用（VKP）不可编辑元数据；请修改后重新打包");
  }
  // All three fields are written each time, an absent one as an empty string, replacing the stored
  // object.
  json meta = json::object();
  meta["description"] = body.description.value_or("");
  meta["icon"] = body.icon.value_or("");
  meta["nickname"] = body.nickname.value_or("");
  if (auto saved = store::set_setting(*context.store, setting_key(kAppMetaPrefix, body.app),
                                      write_json(meta));
      !saved) {
    return reply_fail_owned(fmt::format("保存失败: {}", saved.error().to_string()));
  }
  audit(context, "app.meta", body.app, "展示元数据已更新");
  return reply_ok("已保存");
}

ApiReply set_app_bindings(const AdminContext& context, const AppBindBody& body) {
  const std::string& app = body.app;
  if (!context.host->find_app(app)) return reply_fail_owned(fmt::format("应用 {} 不存在", app));
  // Requested ids are split against the bots configured at this moment; unknown ones are reported
  // but never stored.
  const std::vector<std::string> configured = context.bots->ids();
  std::vector<std::string> kept;
  std::vector<std::string> ignored;
  for (const auto& id : body.bots) {
    (std::ranges::find(configured, id) != configured.end() ? kept : ignored).push_back(id);
  }
  // std::unique drops only adjacent repeats, so B1, B1, B2 becomes B1, B2.
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());

  const std::string key = setting_key(kAppBindPrefix, app);
  // With no known bot, the key and the host entry are removed, so the app serves every bot. The
  // store is written first, so a failed save leaves the host table as it was.
  if (kept.empty()) {
    if (auto removed = store::delete_setting(*context.store, key); !removed) {
      return reply_fail_owned(fmt::format("绑定保存失败: {}", removed.error().to_string()));
    }
    context.host->bindings().erase(app);
  } else {
    // Stored as the JSON array of ids that load_app_bindings reads back at start-up.
    if (auto saved = store::set_setting(*context.store, key, write_json(json(kept))); !saved) {
      return reply_fail_owned(fmt::format("绑定保存失败: {}", saved.error().to_string()));
    }
    context.host->bindings().set(app, kept);
  }

  std::string detail = kept.empty() ? std::string("已清除绑定（作用于全部机器人）")
                                    : fmt::format("已装配 {} 个机器人", kept.size());
  // The reply lists ignored ids as they were sent, while the audit names only kept ids, masked.
  if (!ignored.empty()) {
    detail = fmt::format("{}；忽略未注册: {}", detail, fmt::join(ignored, ", "));
  }
  std::vector<std::string> masked;  // the audit, which the log shows, names each bot masked
  for (const auto& id : kept) masked.push_back(core::mask_secret(id));
  audit(context, "app.bind", app, fmt::format("bots=[{}]", fmt::join(masked, ",")));
  return reply_ok_owned(std::move(detail));
}

// Looked up in the host's binding table by the app's name.
bool app_serves_bot(const AdminContext& context, std::string_view bot_id,
                    const host::AppEntry& app) {
  return context.host->bindings().serves(app.name(), bot_id);
}

}  // namespace velkor::admin
