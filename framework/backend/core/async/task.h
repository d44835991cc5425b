// Spawned coroutine tasks whose end can be awaited with a time limit.
//
//   TaskHandle<Status> task = spawn_task(executor, run_session(...));
//   auto r = co_await join_for(task, std::chrono::seconds(5));
//   if (!r && r.error() == JoinError::kTimedOut) …   // the task goes on by itself
//
// Letting go of a handle does not stop the task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/async/detail/waiter.h"

namespace velkor::core {

enum class JoinError {
  kTimedOut,  // the limit passed first
  kFailed,    // the task ended with an exception
};

namespace detail {

struct TaskStateBase {
  std::mutex mu;
  bool finished = false;
  bool failed = false;
  std::vector<std::shared_ptr<Waiter>> waiters;

  void finish(bool with_failure) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mu);
      finished = true;
      failed = with_failure;
      woken.swap(waiters);
    }
    for (auto& w : woken) w->wake();
  }
};

template <class T>
struct TaskState : TaskStateBase {
  std::optional<T> result;
};

template <>
struct TaskState<void> : TaskStateBase {};

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool finished() const {
    std::lock_guard lock(state_->mu);
    return state_->finished;
  }

  const std::shared_ptr<detail::TaskState<T>>& state() const { return state_; }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Runs `task` on `executor`; the returned handle observes its end.
template <class T>
TaskHandle<T> spawn_task(const boost::asio::any_io_executor& executor,
                         boost::asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(executor, std::move(task),
                          [state](std::exception_ptr e) { state->finish(e != nullptr); });
  } else {
    boost::asio::co_spawn(executor, std::move(task), [state](std::exception_ptr e, T value) {
      if (!e) {
        std::lock_guard lock(state->mu);
        state->result.emplace(std::move(value));
      }
      state->finish(e != nullptr);
    });
  }
  return TaskHandle<T>(std::move(state));
}

// Waits for the task to end, at most `limit`. Gives a copy of the task's result.
template <class T>
boost::asio::awaitable<std::expected<T, JoinError>> join_for(
    TaskHandle<T> task, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto& s = *task.state();
  for (;;) {
    auto waiter = co_await detail::make_waiter();
    {
      std::lock_guard lock(s.mu);
      if (s.finished) {
        if (s.failed) co_return std::unexpected(JoinError::kFailed);
        if constexpr (std::is_void_v<T>) {
          co_return std::expected<T, JoinError>();
        } else {
          co_return *s.result;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        co_return std::unexpected(JoinError::kTimedOut);
      }
      s.waiters.push_back(waiter);
    }
    co_await waiter->wait_until(deadline);
  }
}

}  // namespace velkor::core
