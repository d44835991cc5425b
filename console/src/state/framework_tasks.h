// What the process needs to end the framework's threads and tasks in order at exit
// (framework_exit.h).
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace velkor::pipeline {
class Pipeline;
}

namespace velkor::console {

struct FrameworkTasks {
  FrameworkTasks() = default;
  FrameworkTasks(const FrameworkTasks&) = delete;
  FrameworkTasks& operator=(const FrameworkTasks&) = delete;
  // The exit handling joins the threads; a state dropped without it lets them (they hold what
  // they use) end by themselves.
  ~FrameworkTasks() {
    if (dispatch_thread.joinable()) dispatch_thread.detach();
    if (loader_thread.joinable()) loader_thread.detach();
  }

  std::mutex mutex;
  std::thread dispatch_thread;  // "velkor-dispatch"
  std::thread loader_thread;    // the app loading task
  std::future<void> loader_done;
  std::shared_ptr<pipeline::Pipeline> pipeline;  // its side tasks are waited for at exit
};

}  // namespace velkor::console
