#include "console/src/app/framework_exit.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <expected>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_context.h"
#include "cloud/client.h"
#include "console/src/state/framework_tasks.h"
#include "core/async/cancellation.h"
#include "core/log.h"
#include "gateway/manager.h"
#include "host/app_host.h"
#include "host/apps.h"
#include "pipeline/pipeline.h"
#include "store/store.h"

namespace velkor::console {
namespace {

constexpr std::string_view kTarget = "velkor_console_lib";

using StopResult = core::Result<gateway::SessionStop>;

boost::asio::awaitable<void> stop_all_sessions(std::shared_ptr<gateway::SessionManager> sessions,
                                               boost::asio::any_io_executor executor) {
  std::vector<core::TaskHandle<StopResult>> stops;
  for (const auto& [bot_id, status] : sessions->list_sessions()) {
    std::string id = bot_id;
    stops.push_back(core::spawn_task(executor, sessions->stop_session(id)));
  }
  // stop_session bounds its own wait; this limit only guards against a stop that never ends.
  const std::chrono::steady_clock::duration limit = std::chrono::seconds(30);
  for (const auto& stop : stops) co_await core::join_for(stop, limit);
}

}  // namespace

bool unload_framework(const FrameworkState& state, std::chrono::steady_clock::duration wait) {
  state.shutdown->cancel();
  const auto deadline = std::chrono::steady_clock::now() + wait;

  std::thread loader;
  std::future<void> loader_done;
  {
    std::lock_guard lock(state.tasks->mutex);
    loader = std::move(state.tasks->loader_thread);
    loader_done = std::move(state.tasks->loader_done);
  }
  if (loader.joinable()) {
    const bool finished =
        loader_done.valid() && loader_done.wait_until(deadline) == std::future_status::ready;
    if (finished) {
      loader.join();
    } else {
      loader.detach();  // an app's start-up code that never returns
    }
  }

  // The unloading runs on a thread of its own, so that an app's shutdown export that never
  // returns cannot hold the exit: past the deadline the process ends as it is (the caller ends
  // it at once, and the thread with it).
  enum class Unloaded { kAll, kResidentStays, kLeftUndone };
  std::packaged_task<Unloaded()> unloading([host = state.admin->host, deadline] {
    // A load or unload that never ends (the loader left behind above, or an admin action)
    // holds the lock for good: unloading would wait for it for ever.
    const auto changing = host->lock_app_changes_until(deadline);
    if (!changing.owns_lock()) return Unloaded::kLeftUndone;
    host->stop_loading();
    for (const auto& entry : host->list_apps()) (void)host::unload_app(*host, entry->name());
    for (const auto& entry : host->list_apps()) {
      if (entry->resident()) return Unloaded::kResidentStays;
    }
    return Unloaded::kAll;
  });
  auto unloaded = unloading.get_future();
  std::thread unloader(std::move(unloading));
  // The lock's own wait ends at the deadline; the margin lets a thread that got the lock just
  // before it report so.
  if (unloaded.wait_until(deadline + std::chrono::milliseconds(200)) != std::future_status::ready) {
    unloader.detach();
    log::warn(kTarget, "应用加载或卸载仍未结束，跳过卸载应用，立即退出");
    return true;
  }
  unloader.join();
  const Unloaded result = unloaded.get();
  if (result == Unloaded::kLeftUndone) {
    log::warn(kTarget, "应用加载或卸载仍未结束，跳过卸载应用，立即退出");
  }
  return result != Unloaded::kAll;
}

void stop_framework_tasks(const FrameworkState& state,
                          const boost::asio::any_io_executor& executor) {
  auto stopped = boost::asio::co_spawn(executor, stop_all_sessions(state.admin->sessions, executor),
                                       boost::asio::use_future);
  stopped.wait();

  std::thread dispatch;
  std::shared_ptr<pipeline::Pipeline> pipeline;
  {
    std::lock_guard lock(state.tasks->mutex);
    dispatch = std::move(state.tasks->dispatch_thread);
    pipeline = state.tasks->pipeline;
  }
  if (dispatch.joinable()) dispatch.join();
  // A backlog of side tasks behind a platform that does not answer is dropped, not worked off.
  if (pipeline) pipeline->stop_side_tasks();
  // A cloud platform call still running (a sign-in, an install) ends now, while the runtime that
  // resumes its caller is still there: left running, it would go on using the client (its store,
  // OpenSSL) while the process ends.
  if (state.admin->platform) state.admin->platform->finish();
}

void close_framework_store(const FrameworkState& state) {
  if (state.admin && state.admin->store) state.admin->store->close();
}

void close_framework_store_within(const FrameworkState& state,
                                  std::chrono::steady_clock::duration wait) {
  if (state.admin && state.admin->store) (void)state.admin->store->close_within(wait);
}

}  // namespace velkor::console
