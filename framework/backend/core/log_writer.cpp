#include "core/log_writer.h"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <utility>

namespace velkor::log {

namespace {
// How long the writer gathers lines once woken. At a steady event rate every pause shorter
// than the gap between events costs a wake-up of this thread (and a futex call on the logging
// thread) per line; 50 ms keeps a line's delay on its way to the file unnoticeable.
constexpr std::chrono::milliseconds kGatherPause{50};
}  // namespace

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity) {}

NonBlockingWriter::~NonBlockingWriter() { stop(); }

bool NonBlockingWriter::try_write(std::string line) { return offer(line) == Offer::kQueued; }

NonBlockingWriter::Offer NonBlockingWriter::offer(std::string& line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return Offer::kStopped;
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return Offer::kFull;
    }
    // The writer sleeps only on an empty queue: a line added behind others wakes nobody.
    wake = queue_.empty();
    queue_.push_back(std::move(line));
  }
  if (wake) wake_.notify_one();
  return Offer::kQueued;
}

void NonBlockingWriter::wait_finished() {
  std::unique_lock lock(mutex_);
  finished_cv_.wait(lock, [&] { return finished_ || !stopping_; });
}

std::uint64_t NonBlockingWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void NonBlockingWriter::run() {
  std::deque<std::string> batch;
  for (;;) {
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Lines come one or more per event: gathering them for a moment writes them as one batch
      // and saves waking this thread for each. Lines added meanwhile wake nobody (see above).
      wake_.wait_for(lock, kGatherPause, [&] { return stopping_; });
      batch.swap(queue_);
      last = stopping_;
    }
    for (const auto& line : batch) sink_->write_line(line);
    batch.clear();
    sink_->flush();
    // Nothing is queued once stopping_ is set, so the last batch is complete.
    if (last) {
      {
        std::lock_guard lock(mutex_);
        finished_ = true;
      }
      finished_cv_.notify_all();
      return;
    }
  }
}

void NonBlockingWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) {
    thread_.join();
  } else {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    finished_cv_.notify_all();
  }
}

WriterGuard::WriterGuard(WriterGuard&& other) noexcept
    : writer_(std::move(other.writer_)), attached_(std::exchange(other.attached_, {})) {}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    stop_all();
    writer_ = std::move(other.writer_);
    attached_ = std::exchange(other.attached_, {});
  }
  return *this;
}

WriterGuard::~WriterGuard() { stop_all(); }

void WriterGuard::attach(WriterGuard other) {
  if (other.writer_) attached_.push_back(std::move(other.writer_));
  for (auto& writer : std::exchange(other.attached_, {})) attached_.push_back(std::move(writer));
}

void WriterGuard::stop_all() {
  if (writer_) writer_->stop();
  for (const auto& writer : attached_) writer->stop();
  attached_.clear();
}

std::expected<WriterGuard, std::string> start_writer(std::unique_ptr<LineSink> sink,
                                                     std::size_t capacity,
                                                     const char* thread_name) {
  std::shared_ptr<NonBlockingWriter> writer(new NonBlockingWriter(std::move(sink), capacity));
  try {
    writer->thread_ = std::thread([w = writer.get()] { w->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("日志写入线程创建失败: ") + e.what());
  }
  pthread_setname_np(writer->thread_.native_handle(), thread_name);
  return WriterGuard(std::move(writer));
}

}  // namespace velkor::log
