// The app loading task: brings the installed apps into the host, then starts a gateway session
// for every configured bot, telling the pages when each phase is over ("apps-ready",
// "bots-ready"). Runs once, in the background, right after start-up has built the state.
#pragma once

#include <memory>

#include "console/src/shell/shell.h"
#include "console/src/state/framework_state.h"

namespace velkor::console {

// The task's work, on the calling thread (loading an app runs its library's start-up code):
//   0. package files left by a store install that was cut off are settled
//      (cloud::recover_interrupted_store_installs);
//   1. every regular file of the apps folder whose extension is "vkp" in any ASCII case is
//      verified and unpacked into the package cache, then the unpacked apps are loaded; a
//      package whose app comes from another source is refused instead (its cache folder
//      removed): a store app (app.source.<name>) loads only from <app_key>.vkp, and an app
//      already loaded from another package is not replaced;
//      The packages refused (and those whose app failed before it was registered) replace the
//      list of the admin context's package_refusals, for the apps page;
//   2. in developer mode, every folder directly inside the apps folder that holds a
//      manifest.json is loaded, and every folder of dev (its manifest written first when it has
//      none, manifest::ensure_dev_manifest; a folder that is not the program's own is skipped
//      with a WARN before anything of it is read or written); a folder set aside ("moved-*") is
//      never listed; a dev app that takes the place of an app of the same name loaded before it (a
//      package, such as one packed in the console, or a folder) is logged at WARN "应用 "<name>"
//      有两份：<package or folder> 与 <dev folder>；前者启动后已停止，运行的是后者（dev 目录）";
//   3. "apps-ready" is emitted; a session is started for each configured bot, in list order;
//      "bots-ready" is emitted.
// What is loaded is install::list_startup_sources (the decision the console's enable and
// restart share; each folder is listed once, before the first load), in listing order. A
// failure is logged (and audited for packages), then skipped. The shutdown signal (state.shutdown)
// stops the work: it is checked before each package, app and bot session, and once it has fired the
// task logs INFO "程序正在停止，应用与会话不再加载" and ends without loading or starting anything
// more and without the events still due.
void load_apps(Shell& shell, const FrameworkState& state);

// Starts load_apps on a thread of its own ("velkor-app-load"), which state.tasks keeps so that
// the exit can wait for it. The thread fails to start only when the system refuses threads
// (std::system_error).
void load_apps_in_background(std::shared_ptr<Shell> shell,
                             std::shared_ptr<const FrameworkState> state);

}  // namespace velkor::console
