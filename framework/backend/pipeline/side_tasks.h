// The threads of the pipeline's side tasks. The platform client blocks, so profile fetches and
// interaction acknowledgements run on pools of their own, and acknowledgements never wait
// behind profile fetches. Built by the program's composition root (or a test) and handed to the
// pipeline, which only posts to them; the owner joins them at exit.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

// Only the source includes Asio: this header is read by every user of the pipeline.
namespace boost::asio {
class thread_pool;
}

namespace velkor::pipeline {

inline constexpr std::size_t kProfileTaskThreads = 4;
inline constexpr std::size_t kAckTaskThreads = 4;

class SideTasks {
 public:
  // Starts kProfileTaskThreads + kAckTaskThreads threads.
  SideTasks();
  // As stop().
  ~SideTasks();
  SideTasks(const SideTasks&) = delete;
  SideTasks& operator=(const SideTasks&) = delete;

  void post_profile_fetch(std::move_only_function<void()> task);
  void post_interaction_ack(std::move_only_function<void()> task);

  // Waits until every task posted so far has ended and ends the threads; tasks posted later do
  // not run. Idempotent.
  void join();

  // Drops the tasks not yet started, waits for the running ones and ends the threads; tasks
  // posted later do not run. Idempotent.
  void stop();

 private:
  std::unique_ptr<boost::asio::thread_pool> profile_tasks_;
  std::unique_ptr<boost::asio::thread_pool> ack_tasks_;
};

}  // namespace velkor::pipeline
