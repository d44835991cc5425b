/*
 * Dispatches admin console HTTP requests to their handlers. route_admin_request splits the path at
 * its first "?", finds the method and path in the fixed kRoutes table, and awaits the matching
 * coroutine with a RouteCall of views into its own frame. GET routes read the query through the
 * query readers, and POST routes decode the body with the request-record parsers. A decoding error
 * returns as text before any work starts. Handlers run inline, on the runtime's blocking pool when
 * they touch files, or on the platform client's pool for cloud calls. The JSON result is
 * serialised with write_json.
 */
#include "admin/router.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "admin/api_reply.h"
#include "admin/app_routes.h"
#include "admin/bot_routes.h"
#include "admin/debug_inject.h"
#include "admin/dev_routes.h"
#include "admin/json_body.h"
#include "admin/message_stats.h"
#include "admin/overview.h"
#include "admin/query.h"
#include "admin/request_records.h"
#include "admin/settings_panel.h"
#include "cloud/account.h"
#include "cloud/app_store_catalogue.h"
#include "cloud/app_store_install.h"
#include "cloud/boot.h"
#include "cloud/client.h"
#include "core/async/blocking_pool.h"

namespace velkor::admin {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

using HandlerResult = std::expected<json, std::string>;

// One request as its route sees it. The views point into the dispatching coroutine's frame,
// which awaits the route to its end.
struct RouteCall {
  const AdminContext& context;
  const std::shared_ptr<const AdminContext>& shared_context;  // what a blocking job keeps
  // Always one of the methods in kRoutes, since only a matching route is called.
  std::string_view method;
  std::string_view path;   // without the query
  std::string_view query;  // GET routes only read it
  std::string_view body;   // "{}" when absent; POST routes only read it
};

using RouteFn = asio::awaitable<HandlerResult> (*)(RouteCall);

// One row of kRoutes; a request matches it only when both method and path are equal.
struct Route {
  std::string_view method;
  std::string_view path;
  RouteFn handle;
};

// Unlike query_param, this treats an empty value as absent, so "bot_id=" sets no filter; a present
// value is copied into an owned string.
std::optional<std::string> text_param(std::string_view query, std::string_view name) {
  const auto value = query_param(query, name);
  if (!value || value->empty()) return std::nullopt;
  return std::string(*value);
}

// The routes that read or write files (pages, icons, manifests, packages) run on the runtime's
// blocking pool, so that a large page or a slow disk never holds up the threads that serve the
// console. The job shares the context and owns what `handler` captured; without a pool (tests) the
// handler runs right here.
template <class F>
asio::awaitable<HandlerResult> on_blocking_pool(const RouteCall& call, F handler) {
  // With no pool, the handler gets the context directly and runs before this coroutine first
  // suspends.
  if (call.context.blocking == nullptr) co_return handler(call.context);
  auto job = [context = call.shared_context,
              handler = std::move(handler)]() mutable -> HandlerResult {
    return handler(*context);
  };
  // The job is started here and awaited on the next line, the same split between the call and
  // co_await that on_platform describes.
  auto pending = call.context.blocking->run(std::move(job));
  co_return co_await std::move(pending);
}

asio::awaitable<HandlerResult> overview(RouteCall call) {
  auto handler = [](const AdminContext& context) -> HandlerResult {
    return build_overview(context);
  };
  auto pending = on_blocking_pool(call, std::move(handler));
  co_return co_await std::move(pending);
}

// A missing or non-integer from_ms or to_ms becomes 0.
asio::awaitable<HandlerResult> stats(RouteCall call) {
  co_return query_message_stats(*call.context.store,
                                query_param_i64(call.query, "from_ms").value_or(0),
                                query_param_i64(call.query, "to_ms").value_or(0));
}

// bucket_ms defaults to 3600000 milliseconds, one hour, when it is missing or not an integer.
asio::awaitable<HandlerResult> stats_series(RouteCall call) {
  co_return query_message_series(*call.context.store,
                                 query_param_i64(call.query, "bucket_ms").value_or(3600000),
                                 query_param_i64(call.query, "from_ms").value_or(0),
                                 query_param_i64(call.query, "to_ms").value_or(0));
}

asio::awaitable<HandlerResult> recent_events(RouteCall call) {
  RecentEventsQuery query;
  // after_ms stays absent when not given, unlike the stats bounds, which default to 0.
  query.after_ms = query_param_i64(call.query, "after_ms");
  query.bot_id = text_param(call.query, "bot_id");
  query.app = text_param(call.query, "app");
  query.direction = text_param(call.query, "direction");
  query.scene = text_param(call.query, "scene");
  query.correlation_id = text_param(call.query, "correlation_id");
  query.audit_id = text_param(call.query, "audit_id");
  // recent_events_limit clamps the value: none gives 30, limit=0 gives 1, and limit=500 gives 200.
  query.limit = recent_events_limit(query_param_i64(call.query, "limit"));
  co_return query_recent_events(*call.context.store, query);
}

asio::awaitable<HandlerResult> settings_panel(RouteCall call) {
  // The name is percent-decoded and checked before the blocking job starts, so a bad name never
  // reaches the pool.
  auto name = require_name_param(query_param(call.query, "name"));
  if (!name) co_return std::unexpected(std::move(name.error()));
  // The decoded name moves into the handler, so the job holds its own copy.
  auto handler = [name = std::move(*name)](const AdminContext& context) -> HandlerResult {
    return load_settings_panel(*context.host, name);
  };
  auto pending = on_blocking_pool(call, std::move(handler));
  co_return co_await std::move(pending);
}

// Decoded and injected inline, with no pool.
asio::awaitable<HandlerResult> debug_inject(RouteCall call) {
  auto request = parse_inject_request(call.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  co_return inject_debug_event(call.context, std::move(*request));
}

asio::awaitable<HandlerResult> apps_control(RouteCall call) {
  auto body = parse_app_body(call.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The control is awaited, and its reply is unwrapped with take().
  auto pending = run_control_app(call.context, std::move(*body));
  auto reply = co_await std::move(pending);
  co_return std::move(reply).take();
}

asio::awaitable<HandlerResult> apps_ui_call(RouteCall call) {
  auto body = parse_app_ui_call_body(call.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto pending = call_app_ui(call.context, std::move(*body));
  co_return co_await std::move(pending);
}

asio::awaitable<HandlerResult> apps_meta(RouteCall call) {
  auto body = parse_app_meta_body(call.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // set_app_meta runs inline, and its reply is unwrapped with take().
  co_return set_app_meta(call.context, *body).take();
}

asio::awaitable<HandlerResult> apps_bindings(RouteCall call) {
  auto body = parse_app_bind_body(call.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return set_app_bindings(call.context, *body).take();
}

// create_bot is called directly, not awaited, unlike the bot routes below.
asio::awaitable<HandlerResult> bots_create(RouteCall call) {
  auto body = parse_bots_body(call.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return create_bot(call.context, *body);
}

// The bot routes that may wait for a session to stop.
template <asio::awaitable<json> (*Handler)(const AdminContext&, BotsBody)>
asio::awaitable<HandlerResult> bots_waiting(RouteCall call) {
  // update, delete and control all decode a BotsBody, in which only bot_id is required.
  auto body = parse_bots_body(call.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto pending = Handler(call.context, std::move(*body));
  co_return co_await std::move(pending);
}

// Both bot_id and app_secret are required before the check is awaited.
asio::awaitable<HandlerResult> qq_credential_check(RouteCall call) {
  auto body = parse_qq_credential_check_body(call.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto pending = check_qq_credential(call.context, std::move(*body));
  co_return co_await std::move(pending);
}

// The cloud platform routes. Their handlers block on the network and the store, so they run
// on the platform client's pool; each call owns what it uses but the client, which it only
// points to (the client's pool waits for its calls before the client goes). Coroutines are
// called outside co_await: g++ 12 destroys a temporary passed to a coroutine there twice.
template <class F>
asio::awaitable<HandlerResult> on_platform(const RouteCall& call, F handler) {
  // Copied into a local so that the client stays alive while this coroutine awaits the job.
  const std::shared_ptr<cloud::PlatformClient> client = call.context.platform;
  auto job = [client = client.get(), handler = std::move(handler)]() mutable -> HandlerResult {
    return handler(*client);
  };
  auto pending = client->run(std::move(job));
  co_return co_await std::move(pending);
}

// The platform routes that take nothing from the request: `Handler` asks the client alone.
template <auto Handler>
asio::awaitable<HandlerResult> platform_read(RouteCall call) {
  // Handler is a function that takes only the client, given as a template argument so that each
  // route gets its own instantiation.
  auto handler = [](cloud::PlatformClient& client) -> HandlerResult { return Handler(client); };
  auto pending = on_platform(call, std::move(handler));
  co_return co_await std::move(pending);
}

asio::awaitable<HandlerResult> platform_login(RouteCall call) {
  auto body = parse_platform_login_body(call.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The audit member and the decoded credentials are captured by value, so the job owns them on
  // the platform pool.
  auto handler = [audit = call.context.audit,
                  body = std::move(*body)](cloud::PlatformClient& client) {
    return cloud::platform_login(client, *audit, body.username, body.password);
  };
  auto pending = on_platform(call, std::move(handler));
  co_return co_await std::move(pending);
}

asio::awaitable<HandlerResult> platform_logout(RouteCall call) {
  auto handler = [audit = call.context.audit](cloud::PlatformClient& client) {
    return cloud::platform_logout(client, *audit);
  };
  auto pending = on_platform(call, std::move(handler));
  co_return co_await std::move(pending);
}

asio::awaitable<HandlerResult> platform_agreement_confirm(RouteCall call) {
  auto body = parse_agreement_confirm_body(call.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto handler = [audit = call.context.audit,
                  body = std::move(*body)](cloud::PlatformClient& client) {
    return cloud::platform_confirm_agreement(client, *audit, body.user_version,
                                             body.privacy_version);
  };
  auto pending = on_platform(call, std::move(handler));
  co_return co_await std::move(pending);
}

// The update state comes from the client's store, yet it still runs on the platform pool.
asio::awaitable<HandlerResult> platform_update_state(RouteCall call) {
  auto handler = [](cloud::PlatformClient& client) {
    return cloud::platform_update_state(client.store());
  };
  auto pending = on_platform(call, std::move(handler));
  co_return co_await std::move(pending);
}

asio::awaitable<HandlerResult> store_apps(RouteCall call) {
  // The whole query string is passed on as it stands, copied into the job rather than parsed here.
  auto handler = [query = std::string(call.query)](cloud::PlatformClient& client) {
    return cloud::list_store_apps(client, query);
  };
  auto pending = on_platform(call, std::move(handler));
  co_return co_await std::move(pending);
}

asio::awaitable<HandlerResult> store_app(RouteCall call) {
  // app_key is required and percent-decoded; a missing or malformed key is an error before the
  // platform pool is used.
  auto key = require_app_key_param(query_param(call.query, "app_key"));
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto handler = [key = std::move(*key)](cloud::PlatformClient& client) {
    return cloud::get_store_app(client, key);
  };
  auto pending = on_platform(call, std::move(handler));
  co_return co_await std::move(pending);
}

asio::awaitable<HandlerResult> store_installed(RouteCall call) {
  auto handler = [](cloud::PlatformClient& client) -> HandlerResult {
    return cloud::list_store_installed(client.store());
  };
  auto pending = on_platform(call, std::move(handler));
  co_return co_await std::move(pending);
}

// Builds the install context from the admin context and leaves download_limits and at_step at
// their defaults.
cloud::StoreInstallContext store_context(const AdminContext& context) {
  return cloud::StoreInstallContext{.apps_dir = context.apps_dir,
                                    .host = context.host,
                                    .audit = context.audit,
                                    .download_limits = {},
                                    .at_step = {}};
}

asio::awaitable<HandlerResult> store_install(RouteCall call) {
  auto body = parse_platform_appid_body(call.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The context is built on the request's side and moved into the job together with the appid.
  auto handler = [context = store_context(call.context),
                  appid = std::move(body->appid)](cloud::PlatformClient& client) -> HandlerResult {
    return cloud::store_install(client, context, appid);
  };
  auto pending = on_platform(call, std::move(handler));
  co_return co_await std::move(pending);
}

asio::awaitable<HandlerResult> store_uninstall(RouteCall call) {
  auto body = parse_store_name_body(call.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The name comes from name, or from its alias app, in the body.
  auto handler = [context = store_context(call.context),
                  name = std::move(body->name)](cloud::PlatformClient& client) -> HandlerResult {
    return cloud::store_uninstall(client, context, name);
  };
  auto pending = on_platform(call, std::move(handler));
  co_return co_await std::move(pending);
}

asio::awaitable<HandlerResult> dev_mode_switch(RouteCall call) {
  auto body = parse_dev_mode_body(call.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Switches the mode inline with the decoded flag.
  co_return set_dev_mode(call.context, body->enabled);
}

asio::awaitable<HandlerResult> dev_list(RouteCall call) {
  auto handler = [](const AdminContext& context) -> HandlerResult {
    return list_dev_apps(context);
  };
  auto pending = on_blocking_pool(call, std::move(handler));
  co_return co_await std::move(pending);
}

// An uploaded icon is stored before the other members are applied; its failures are errors of
// the command.
asio::awaitable<HandlerResult> dev_meta(RouteCall call) {
  auto body = parse_dev_meta_body(call.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto handler = [body = std::move(*body)](const AdminContext& context) -> HandlerResult {
    // An absent or empty icon_data_b64 skips the upload. A failed upload returns its error, and
    // update_dev_app_meta is not called.
    if (body.icon_data_b64 && !body.icon_data_b64->empty()) {
      if (auto uploaded = upload_dev_icon(context, body); !uploaded) {
        return std::unexpected(std::move(uploaded.error()));
      }
    }
    return update_dev_app_meta(context, body);
  };
  auto pending = on_blocking_pool(call, std::move(handler));
  co_return co_await std::move(pending);
}

// The developer routes that name one app in a pack body (pack, remove).
template <auto Handler>
asio::awaitable<HandlerResult> dev_app(RouteCall call) {
  auto body = parse_dev_pack_body(call.body);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto handler = [body = std::move(*body)](const AdminContext& context) -> HandlerResult {
    // Handler is pack_dev_app or remove_dev_app; each takes the context and the decoded
    // DevPackBody.
    return Handler(context, body);
  };
  auto pending = on_blocking_pool(call, std::move(handler));
  co_return co_await std::move(pending);
}

// The whole API: 15 GET and 19 POST routes. Paths are compared byte for byte.
constexpr std::array<Route, 34> kRoutes = {{
    {"GET", "/api/overview", overview},
    {"GET", "/api/stats", stats},
    {"GET", "/api/stats/series", stats_series},
    {"GET", "/api/events/recent", recent_events},
    {"GET", "/api/apps/ui", settings_panel},
    {"GET", "/api/apps/dev/list", dev_list},
    {"GET", "/api/platform/status", platform_read<cloud::platform_status>},
    {"GET", "/api/platform/agreements", platform_read<cloud::platform_agreements>},
    {"GET", "/api/platform/agree-status", platform_read<cloud::platform_agree_status>},
    {"GET", "/api/platform/announcement", platform_read<cloud::platform_announcement>},
    {"GET", "/api/platform/update-state", platform_update_state},
    {"GET", "/api/platform/store/apps", store_apps},
    {"GET", "/api/platform/store/app", store_app},
    {"GET", "/api/platform/store/updates", platform_read<cloud::check_store_updates>},
    {"GET", "/api/platform/store/installed", store_installed},
    {"POST", "/api/bots/create", bots_create},
    {"POST", "/api/bots/update", bots_waiting<update_bot>},
    {"POST", "/api/bots/delete", bots_waiting<delete_bot>},
    {"POST", "/api/bots/control", bots_waiting<control_bot>},
    {"POST", "/api/setup/qq-credential-check", qq_credential_check},
    {"POST", "/api/apps/control", apps_control},
    {"POST", "/api/apps/ui-call", apps_ui_call},
    {"POST", "/api/apps/meta", apps_meta},
    {"POST", "/api/apps/bindings", apps_bindings},
    {"POST", "/api/apps/dev/meta", dev_meta},
    {"POST", "/api/apps/dev/pack", dev_app<pack_dev_app>},
    {"POST", "/api/apps/dev/remove", dev_app<remove_dev_app>},
    {"POST", "/api/config/dev-mode", dev_mode_switch},
    {"POST", "/api/debug/inject", debug_inject},
    {"POST", "/api/platform/login", platform_login},
    {"POST", "/api/platform/logout", platform_logout},
    {"POST", "/api/platform/agreement/confirm", platform_agreement_confirm},
    {"POST", "/api/platform/store/install", store_install},
    {"POST", "/api/platform/store/uninstall", store_uninstall},
}};

// A linear scan over kRoutes that returns the first entry whose method and path both match, so a
// GET to a POST path counts as unknown. If a pair were listed twice, only the first entry would
// ever be reached.
const Route* find_route(std::string_view method, std::string_view path) {
  for (const auto& route : kRoutes) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

}  // namespace

asio::awaitable<AdminAnswer> route_admin_request(std::shared_ptr<const AdminContext> context,
                                                 std::string method, std::string path,
                                                 std::optional<std::string> body) {
  // Only the first "?" splits: "/api/stats?from_ms=5" gives the route path "/api/stats" and the
  // query "from_ms=5". With no "?", the query is empty.
  const auto mark = path.find('?');
  const std::string_view route_path = std::string_view(path).substr(0, mark);
  const std::string_view query =
      mark == std::string::npos ? std::string_view() : std::string_view(path).substr(mark + 1);
  const Route* route = find_route(method, route_path);
  // The message carries the method and the path without its query.
  if (route == nullptr)
    co_return std::unexpected(fmt::format("未知接口: {} {}", method, route_path));
  // A missing body becomes "{}", so a POST without one decodes as an empty object and reports its
  // first required member as missing.
  const RouteCall call{*context, context,
                       method,   route_path,
                       query,    body ? std::string_view(*body) : std::string_view("{}")};
  // method, path and body are this coroutine's own parameters, so the views in call stay valid
  // while the route is awaited.
  auto result = co_await route->handle(call);
  // A route's error passes through as text; only a success is serialised.
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return write_json(*result);
}

}  // namespace velkor::admin
