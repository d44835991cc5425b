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

bool NonBlockingWriter::try_write(std::string line) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    // The writer sleeps only on an empty queue: a line added behind others wakes nobody.
    wake = queue_.empty();
    queue_.push_back(std::move(line));
  }
  if (wake) wake_.notify_one();
  return true;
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
    if (last) return;
  }
}

void NonBlockingWriter::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    if (writer_) writer_->stop();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

WriterGuard::~WriterGuard() {
  if (writer_) writer_->stop();
}

std::expected<WriterGuard, std::string> start_writer(std::unique_ptr<LineSink> sink,
                                                     std::size_t capacity) {
  std::shared_ptr<NonBlockingWriter> writer(new NonBlockingWriter(std::move(sink), capacity));
  try {
    writer->thread_ = std::thread([w = writer.get()] { w->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("日志写入线程创建失败: ") + e.what());
  }
  pthread_setname_np(writer->thread_.native_handle(), "velkor-log");
  return WriterGuard(std::move(writer));
}

}  // namespace velkor::log
