/*
 * Runs SideTasks on two Asio thread pools, one for profile fetches and one for interaction
 * acknowledgements, so a blocked fetch never delays an acknowledgement. Posting only queues the
 * task on its pool.
 */
#include "pipeline/side_tasks.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <utility>

namespace velkor::pipeline {

namespace asio = boost::asio;

SideTasks::SideTasks()
    : profile_tasks_(std::make_unique<asio::thread_pool>(kProfileTaskThreads)),
      ack_tasks_(std::make_unique<asio::thread_pool>(kAckTaskThreads)) {}

// Tasks not yet started when the object goes are dropped; call join() first to let them run.
SideTasks::~SideTasks() { stop(); }

void SideTasks::post_profile_fetch(std::move_only_function<void()> task) {
  asio::post(*profile_tasks_, std::move(task));
}

void SideTasks::post_interaction_ack(std::move_only_function<void()> task) {
  asio::post(*ack_tasks_, std::move(task));
}

void SideTasks::join() {
  for (auto* pool : {profile_tasks_.get(), ack_tasks_.get()}) pool->join();
}

void SideTasks::stop() {
  // Both pools are stopped before either is joined, so neither keeps starting queued tasks while
  // the other is waited on.
  for (auto* pool : {profile_tasks_.get(), ack_tasks_.get()}) pool->stop();
  for (auto* pool : {profile_tasks_.get(), ack_tasks_.get()}) pool->join();
}

}  // namespace velkor::pipeline
