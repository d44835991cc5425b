/*
 * Builds the framework's services one after another on the calling thread, wires them through
 * shared pointers and publishes them as one state. A failure in creating the folders or opening
 * the store emits "fw-error" and returns; a dispatch thread that cannot start ends the start-up
 * with a log line alone. One cancellation token is made for shutdown and each long-running task
 * (pipeline loop, storage maintenance, event router, dispatch thread) gets a child of it; the
 * state keeps the token, so cancelling it reaches them all. The state goes into the slot before
 * "fw-ready" is emitted.
 */
#include "console/src/app/start_framework.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "admin/admin_context.h"
#include "admin/app_bindings.h"
#include "admin/bot_config.h"
#include "cloud/client.h"
#include "console/src/app/app_loading.h"
#include "console/src/app/framework_logging.h"
#include "console/src/app/private_files.h"
#include "console/src/app/startup.h"
#include "console/src/state/framework_tasks.h"
#include "console/src/state/log_handles.h"
#include "core/async/cancellation.h"
#include "core/async/continuing.h"
#include "core/broadcast.h"
#include "core/log.h"
#include "core/log_writer.h"
#include "core/mask.h"
#include "gateway/manager.h"
#include "host/app_host.h"
#include "host/dispatch.h"
#include "host/logs.h"
#include "host_calls/request_handling.h"
#include "install/package_refusals.h"
#include "os/data_protection.h"
#include "os/thread_slice.h"
#include "pipeline/loop.h"
#include "pipeline/pipeline.h"
#include "pipeline/reply_credentials.h"
#include "qqapi/client.h"
#include "store/settings.h"
#include "store/store.h"
#include "vkp/trust.h"

namespace velkor::console {
namespace {

// The log target of every line written here.
constexpr std::string_view kTarget = "velkor_console_lib";

// Logs and emits the same text; each caller returns right after, so no state is published.
void report_failure(Shell& shell, const std::string& text) {
  log::error(kTarget, fmt::format("框架初始化失败: {}", text));
  shell.emit(kFwErrorEvent, text);
}

// `key_refused`: the data-protection key was found unusable, which the log has said once; the
// bots whose records it would have opened are not named one by one.
std::shared_ptr<admin::BotList> restore_bots(store::Store& store, qqapi::OpenApiClient& qq_api,
                                             bool key_refused) {
  // Each bot kept is registered with the OpenAPI client below before the list is shared.
  auto restored = admin::restore_bot_configs(store);
  for (const auto& skipped : restored.skipped) {
    // These records are skipped silently because the refused key was logged once above.
    if (key_refused && skipped.reason == admin::kBotRecordSealed) continue;
    log::warn(kTarget, skipped.reason, {core::bot_field(skipped.bot_id)});
  }
  for (const auto& bot : restored.bots) {
    qq_api.register_bot_credentials(bot.bot_id, qqapi::BotCredentials{bot.app_secret, bot.sandbox});
  }
  log::info(kTarget, "机器人实例配置已恢复", {{"count", restored.bots.size()}});
  // Shared so that host_options.bot_ids and the admin context read the same list.
  return std::make_shared<admin::BotList>(std::move(restored.bots));
}

}  // namespace

void start_framework(const StartupContext& context) {
  Shell& shell = *context.shell;
  const auto folders = Folders::under(context.root);

  // Runs before set_up_logging, so its failure reaches the shell but no log file.
  if (auto made = create_framework_folders(folders); !made) {
    report_failure(shell, made.error());
    return;
  }

  auto log_hub = std::make_shared<host::LogHub>();
  auto audit = std::make_shared<host::AuditRing>();
  // The returned guards are kept in this function until they are moved into the state below.
  auto log_guards = set_up_logging(folders.logs, log_hub);
  for (const auto& path : context.cleaned.tightened) {
    log::info(kTarget, "权限已收紧为仅本用户可访问",
              {{"path", path.path.string()},
               {"from", fmt::format("{:04o}", path.old_mode)},
               {"to", fmt::format("{:04o}", path.old_mode & 0700)}});
  }
  for (const auto& entry : context.cleaned.removed) {
    log::warn(kTarget, "程序目录中的链接或特殊文件已删除",
              {{"path", entry.path.string()}, {"kind", entry.kind}, {"owner", entry.owner}});
  }
  for (const auto& entry : context.cleaned.moved) {
    log::warn(kTarget, "程序自用的文件名被占用，原有条目已改名移开",
              {{"path", entry.path.string()},
               {"moved_to", entry.moved_to.string()},
               {"kind", entry.kind},
               {"owner", entry.owner}});
  }
  for (const auto& entry : context.cleaned.set_aside) {
    // An empty moved_to means the entry was deleted rather than moved.
    if (entry.moved_to.empty()) {
      log::warn(kTarget, "程序目录中不属于本程序的条目已删除",
                {{"path", entry.path.string()}, {"kind", entry.reason}, {"owner", entry.owner}});
      continue;
    }
    log::warn(kTarget, "程序目录中不属于本程序的条目已移开，不会被读取或加载",
              {{"path", entry.path.string()},
               {"moved_to", entry.moved_to.string()},
               {"kind", entry.reason},
               {"owner", entry.owner}});
  }
  // Kept beyond the log line: restore_bots uses whether it is set to silence sealed records.
  const auto refused_key = os::refused_protection_key();
  if (const auto& refused = refused_key) {
    log::error(kTarget, "数据保护密钥不可用，加密保存的凭证无法读取",
               {{"path", refused->file.string()}, {"reason", refused->reason}});
  }

  // Said once: whether the event path's threads run with their short slice on this kernel.
  if (const auto slice = os::probe_short_slice(os::kEventPathSlice)) {
    log::info(
        kTarget, "事件路径线程使用短时间片",
        {{"slice_us", std::chrono::duration_cast<std::chrono::microseconds>(*slice).count()}});
  } else {
    log::info(kTarget, "事件路径线程沿用默认时间片", {{"reason", slice.error()}});
  }

  // Opened after logging is up, so unlike the folders its failure also reaches the log file.
  auto opened = open_framework_store(folders);
  if (!opened) {
    report_failure(shell, opened.error());
    return;
  }
  std::shared_ptr<store::Store> store = std::move(*opened);

  auto qq = qqapi::build_openapi_client(context.endpoints);
  // The client must exist first, since restoring registers each bot's credentials with it.
  auto bots = restore_bots(*store, *qq.client, refused_key.has_value());

  // Handed to the pipeline and subscribed by the event router below, which feeds the dispatch
  // thread.
  core::Broadcast<host::AppEventMessage> app_events(pipeline::kAppEventCapacity);
  auto reply_credentials = std::make_shared<pipeline::ReplyCredentialTable>();
  auto pipeline = std::make_shared<pipeline::Pipeline>(
      pipeline::PipelineDeps{store, qq.client, reply_credentials, app_events}, context.side_tasks);

  core::CancellationToken shutdown;

  // Sessions and pipeline on one executor, and a continuing one: an event a session hands
  // over is handled on the session's thread once the session waits again, rather than on
  // another thread woken for it. Without the event thread, a strand of the shared threads: the
  // pipeline loop must not run on two threads at once.
  const auto event_path =
      context.event_executor
          ? core::continuing(context.event_executor)
          : boost::asio::any_io_executor(boost::asio::make_strand(context.executor));
  // Bound to the event path, so the sessions' sends and the pipeline loop's receives run on that
  // one serial executor.
  auto [gateway_tx, gateway_rx] =
      core::make_channel<gateway::GatewayEvent>(event_path, gateway::kGatewayEventCapacity);
  auto session_options = context.session_options;
  session_options.executor_is_serial = true;  // the event thread, or a strand
  auto sessions = std::make_shared<gateway::SessionManager>(
      event_path, std::move(gateway_tx), *context.blocking, std::move(session_options));

  core::CancellationToken pipeline_stop = shutdown.child();
  // The only reader of gateway_rx; it stops when pipeline_stop, a child of shutdown, is cancelled.
  core::spawn_task(event_path, pipeline::run_pipeline_loop(pipeline, std::move(gateway_rx),
                                                           pipeline_stop, *context.blocking));
  core::CancellationToken maintenance_stop = shutdown.child();
  store::RetentionPolicy retention = kRetentionPolicy;
  // Maintenance runs on the shared threads, not the event path, so storage work does not occupy
  // the event thread.
  core::spawn_task(context.executor, run_storage_maintenance(store, retention, maintenance_stop,
                                                             context.maintenance_period));

  // Read once: the host and the admin context get this same value for the whole run.
  const bool dev_mode = dev_mode_enabled(store::get_setting(*store, kDevModeSetting));

  host::AppHostOptions host_options;
  host_options.data_dir = folders.data;
  host_options.apps_dir = folders.apps;
  host_options.dev_dir = folders.dev;
  host_options.trust_dir = folders.trust;
  host_options.dev_mode = dev_mode;
  // Captures the shared list, so each call returns the ids as they are then, not as at start-up.
  host_options.bot_ids = [bots] { return bots->ids(); };
  host_options.store = store;
  host_options.log_hub = log_hub;
  host_options.audit = audit;
  host_options.bindings = admin::load_app_bindings(*store);
  // Replies from apps use the same credential table the pipeline was given, and their work runs on
  // the caller-owned app-request runtime.
  host_options.app_requests = host_calls::make_app_requests(host_calls::AppRequestOptions{
      .openapi = qq.client,
      .reply_credentials = host_calls::reply_credentials_over(reply_credentials),
      .runtime = context.app_requests,
  });
  auto host = host::AppHost::create(std::move(host_options));

  auto [dispatch_tx, dispatch_rx] =
      core::make_blocking_channel<host::AppEventMessage>(host::kDispatchChannelCapacity);
  core::CancellationToken router_stop = shutdown.child();
  // The router gets its own strand, so its steps never run on two threads at once.
  core::spawn_task(
      boost::asio::make_strand(context.executor),
      host::route_events_to_dispatch(app_events.subscribe(), std::move(dispatch_tx), router_stop));
  auto dispatch_thread =
      host::start_dispatch_thread(std::move(dispatch_rx), host, shutdown.child());
  if (!dispatch_thread) {
    // Start-up is abandoned: no state, and neither "fw-ready" nor "fw-error".
    log::error(kTarget, dispatch_thread.error());
    return;
  }

  auto platform = cloud::PlatformClient::create(store, context.platform_options);

  auto state = std::make_shared<FrameworkState>();
  std::vector<std::shared_ptr<log::WriterGuard>> held_guards;
  // Each guard is wrapped in a shared pointer for the state to keep; left in log_guards, they
  // would end when this function returns.
  for (auto& guard : log_guards)
    held_guards.push_back(std::make_shared<log::WriterGuard>(std::move(guard)));
  state->log_guard->keep(std::move(held_guards));
  state->admin = std::make_shared<const admin::AdminContext>(
      admin::AdminContext{.apps_dir = folders.apps,
                          .program_dir = folders.root,
                          .started_at = std::chrono::steady_clock::now(),
                          .store = store,
                          .sessions = sessions,
                          .bots = bots,
                          .host = host,
                          .log_hub = log_hub,
                          .audit = audit,
                          .platform = platform,
                          .dev_mode = dev_mode,
                          .system_info = nullptr,
                          .qq_api = qq.client,
                          .token_store = qq.tokens,
                          .blocking = context.blocking,
                          .app_runtime = context.app_requests.get(),
                          .package_refusals = std::make_shared<install::PackageRefusals>()});
  // A copy of the same token, so cancelling the state's shutdown cancels every child handed out
  // above.
  state->shutdown = std::make_shared<const core::CancellationToken>(shutdown);
  state->tasks->dispatch_thread = std::move(*dispatch_thread);
  state->tasks->pipeline = pipeline;

  // Done before app loading starts, so packages are checked against a seeded trust store.
  vkp::seed_trust_store(host->trust_dir(), *store);
  host->set_ai_relay(platform);

  // A loading thread that cannot be created is only logged: start-up goes on and still publishes
  // the state.
  try {
    load_apps_in_background(context.shell, state);
  } catch (const std::system_error&) {
    log::error(kTarget, "应用加载线程创建失败");
  }

  log::info(kTarget, "Velkor 内嵌框架运行中（应用与会话后台加载中）");

  // Published before "fw-ready" is emitted, so a page reacting to that event already finds the
  // full state.
  context.slot->set(state);
  shell.emit(kFwReadyEvent, nullptr);
}

}  // namespace velkor::console
