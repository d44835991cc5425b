// The app management routes: switching an app on and off (/api/apps/control), the bridge from
// an app's settings panel to the app (/api/apps/ui-call), display metadata for developer apps
// (/api/apps/meta), the bots an app serves (/api/apps/bindings), and app_serves_bot.
//
// Every refusal is a reply with "ok": false; none of these returns an error text. Each change
// is audited with actor "console", target the app name and the action named below.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string_view>

#include "admin/api_reply.h"
#include "admin/request_records.h"
#include "admin/router.h"

namespace velkor::host {
class AppEntry;
}

namespace velkor::admin {

// The action, compared exactly: "stop" (unload for this run; app.stop), "disable" (persist the
// mark app.disabled.<app>, then unload and show the app disabled; app.disable), "enable"
// (remove the mark, then load; app.enable), "restart" (unload and load again; app.restart).
// Enable and restart refuse a name outside the app-name rule and load only from where start-up
// would (install::find_app_source): a verified package, or an unsigned folder in developer mode.
// A settings write that fails leaves the running state as it was ("保存失败: <store error>").
// The whole action holds the host's lock_app_changes(), so the running copy is gone before
// another takes its place. Blocking: loading and unloading run app code.
ApiReply control_app(const AdminContext& context, const AppBody& body);

// control_app on the host's pool for blocking app work, awaited, so that a load (or a wait for
// another change of the app set) never holds up one of the runtime's threads.
boost::asio::awaitable<ApiReply> run_control_app(AdminContext context, AppBody body);

// Hands {"action","data"} to the app's UI-action export on the host's pool for blocking app
// work and answers with the app's JSON as it is (any shape), or ok false with "应用 <app> 不存在",
// the host's text, "应用返回了非法 JSON 响应" or "面板动作执行失败: <why>". Audits app.ui_call
// "action=<action> result=ok|fail" (ok only for an object whose `ok` is true) unless the app is
// not registered.
boost::asio::awaitable<nlohmann::json> call_app_ui(AdminContext context, AppUiCallBody body);

// Stores app.meta.<app> = {"description","icon","nickname"} (a field not given is ""), for an
// app loaded from the developer folder only. Audits app.meta.
ApiReply set_app_meta(const AdminContext& context, const AppMetaBody& body);

// Binds the app to the requested ids that name configured bots (adjacent repeats collapsed):
// app.bind.<app> and the host's binding table change together; no kept id clears the binding
// (the app serves every bot). The setting is written (or deleted) first and the table follows
// only once that succeeded: a refusal "绑定保存失败: <store error>" leaves both as they were.
// Audits app.bind "bots=[<kept ids joined by ,>]".
ApiReply set_app_bindings(const AdminContext& context, const AppBindBody& body);

// Whether the app serves the bot: the host's binding table's answer (host::BotBindings::serves),
// the one rule that dispatch and app requests follow too.
bool app_serves_bot(const AdminContext& context, std::string_view bot_id,
                    const host::AppEntry& app);

}  // namespace velkor::admin
