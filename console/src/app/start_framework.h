// Framework start-up: builds every long-lived service in a fixed order, wires them together,
// publishes the state through the slot and tells the pages ("fw-ready"), or reports why it could
// not ("fw-error" with the text, logged as ERROR "框架初始化失败: {}").
//
// Order: folders; log hub and audit ring; log replay, logging and old-log clean-up; what the
// program's cleaning of its folders (clean_program_folders, done before anything opened a file in
// them, see StartupContext::cleaned) tightened (INFO "权限已收紧为仅本用户可访问"
// with path, from and to for each) and removed (WARN "程序目录中的链接或特殊文件已删除" with path
// and kind for each); a data-protection key that is
// still refused (ERROR "数据保护密钥不可用，加密保存的凭证无法读取" with path and reason);
// whether the event path's short time slice applies (INFO "事件路径线程使用短时间片" with
// slice_us, or "事件路径线程沿用默认时间片" with reason); the store; the QQ platform client; the
// configured bots; the app-event broadcast and the pipeline; the shutdown signal; the gateway event
// channel and the session manager; the pipeline loop and the storage maintenance; developer mode;
// the app host with its event path and dispatch thread; the cloud platform client; the state; the
// platform signing keys in the trust store; the platform client as the host's AI relay; the app
// loading task; publication. Only the folders and the store can fail it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>

#include "cloud/client.h"
#include "console/src/app/maintenance.h"
#include "console/src/app/private_files.h"
#include "console/src/shell/shell.h"
#include "console/src/state/framework_state.h"
#include "core/async/blocking_pool.h"
#include "gateway/manager.h"
#include "qqapi/endpoints.h"

namespace velkor::host_calls {
class FfiRuntime;
}
namespace velkor::pipeline {
class SideTasks;
}

namespace velkor::console {

struct StartupContext {
  std::shared_ptr<Shell> shell;
  std::shared_ptr<FwSlot> slot;
  std::filesystem::path root;  // the program folder
  // The runtime the framework's tasks run on; the pool must outlive the state.
  boost::asio::any_io_executor executor;
  // The gateway sessions and the event pipeline run here: a thread of their own
  // (Runtime::event_executor); `executor` when empty.
  boost::asio::any_io_executor event_executor = {};
  core::BlockingPool* blocking = nullptr;
  // Where app requests run, and the pipeline's side-task pools (Runtime::app_requests,
  // Runtime::side_tasks); both must be set. Their owner ends them at exit.
  std::shared_ptr<host_calls::FfiRuntime> app_requests;
  std::shared_ptr<pipeline::SideTasks> side_tasks;
  qqapi::QqEndpoints endpoints;
  gateway::SessionManager::Options session_options;
  std::chrono::steady_clock::duration maintenance_period = kMaintenancePeriod;
  // The cloud platform client's built-in values and time limits (its endpoint is still
  // resolved from the settings and the environment first).
  cloud::PlatformClientOptions platform_options = {};
  // What the program's cleaning of its folders changed before anything opened a file in them
  // (run_console does it first thing after taking the folder's lock); logged once logging is up.
  FolderCleaning cleaned = {};
};

// Runs the start-up on the calling thread; its whole outcome is the slot, the events and the
// log. It waits for no task and makes no network request. Meant to run once per process: it
// installs the process-wide logger.
void start_framework(const StartupContext& context);

}  // namespace velkor::console
