#include "core/log_writer.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

namespace velkor::log {

namespace {
// How long the writer gathers lines once woken. At a steady event rate every pause shorter
// than the gap between events costs a wake-up of this thread (and a futex call on the logging
// thread) per line; 50 ms keeps a line's delay on its way to the file unnoticeable.
constexpr std::chrono::milliseconds kGatherPause{50};
// How long the stop of an abandoned writer waits for the line it was writing to be settled.
constexpr std::chrono::milliseconds kSettleWait{300};
}  // namespace

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity)
    : sink_(std::move(sink)), capacity_(capacity) {}

// The thread holds the writer until it ends, so the last owner is its own thread only once the
// thread has left run().
NonBlockingWriter::~NonBlockingWriter() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool NonBlockingWriter::try_write(std::string line) { return offer(line) == Offer::kQueued; }

NonBlockingWriter::Offer NonBlockingWriter::offer(std::string& line) {
  return offer(line, capacity_);
}

bool NonBlockingWriter::write_beyond_capacity(std::string line) {
  return offer(line, std::numeric_limits<std::size_t>::max()) == Offer::kQueued;
}

NonBlockingWriter::Offer NonBlockingWriter::offer(std::string& line, std::size_t capacity) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (finished_ || abandoned_) return Offer::kStopped;
    if (stopping_) {
      ++at_stop_;
      return Offer::kDropped;
    }
    if (queue_.size() >= capacity) {
      ++untold_;
      return Offer::kDropped;
    }
    // The writer sleeps only on an empty queue: a line added behind others wakes nobody.
    wake = queue_.empty();
    queue_.push_back(std::move(line));
  }
  if (wake) wake_.notify_one();
  return Offer::kQueued;
}

std::uint64_t NonBlockingWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return untold_ + told_ + at_stop_;
}

std::uint64_t NonBlockingWriter::take_untold_dropped() {
  std::lock_guard lock(mutex_);
  told_ += untold_;
  return std::exchange(untold_, 0);
}

std::uint64_t NonBlockingWriter::dropped_at_stop() const {
  std::lock_guard lock(mutex_);
  return at_stop_;
}

void NonBlockingWriter::abandon() {
  {
    std::lock_guard lock(mutex_);
    if (finished_ || abandoned_) return;
    abandoned_ = true;
    // The line being written counts as dropped: it may be cut short. The thread counts no line
    // it settles from here on.
    at_stop_ += queue_.size() + (batch_size_ - batch_settled_);
    queue_.clear();
  }
  sink_->give_up();
  wake_.notify_one();
  finished_cv_.notify_all();
}

void NonBlockingWriter::run() {
  std::deque<std::string> batch;
  for (;;) {
    bool last = false;
    std::uint64_t untold = 0;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || abandoned_ || !queue_.empty(); });
      // Lines come one or more per event: gathering them for a moment writes them as one batch
      // and saves waking this thread for each. Lines added meanwhile wake nobody (see above).
      wake_.wait_for(lock, kGatherPause, [&] { return stopping_ || abandoned_; });
      if (abandoned_) return;  // what it held is counted
      batch.swap(queue_);
      batch_size_ = batch.size();
      batch_settled_ = 0;
      last = stopping_;
      untold = std::exchange(untold_, 0);
      told_ += untold;
    }
    if (untold > 0) sink_->dropped_before(untold);
    for (const auto& line : batch) {
      {
        std::lock_guard lock(mutex_);
        if (abandoned_) return;
        writing_ = true;
      }
      const bool out = sink_->write_line(line);
      // Settled under the lock: abandon() counted the line it found being written as dropped,
      // which it was not when it went out all the same.
      {
        std::lock_guard lock(mutex_);
        writing_ = false;
        if (abandoned_) {
          if (out) --at_stop_;
          finished_cv_.notify_all();
          return;
        }
        ++batch_settled_;
        if (!out) ++untold_;
      }
    }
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

void NonBlockingWriter::stop(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  bool finished = false;
  {
    std::unique_lock lock(mutex_);
    const auto ended = [&] { return finished_ || abandoned_; };
    if (deadline == kForever) {
      finished_cv_.wait(lock, ended);
    } else {
      finished_cv_.wait_until(lock, deadline, ended);
    }
    finished = finished_;
  }
  if (!finished) {
    abandon();
    // The sink gives a line under way up within about kSettleWait: waiting for it tells
    // whether it went out after all.
    std::unique_lock lock(mutex_);
    finished_cv_.wait_for(lock, kSettleWait, [&] { return !writing_; });
  }
  if (!thread_.joinable()) return;
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();  // it may wait inside the sink until the process ends
  }
}

WriterGuard::WriterGuard(WriterGuard&& other) noexcept
    : writer_(std::move(other.writer_)),
      attached_(std::exchange(other.attached_, {})),
      then_(std::exchange(other.then_, {})) {}

WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    stop_all();
    writer_ = std::move(other.writer_);
    attached_ = std::exchange(other.attached_, {});
    then_ = std::exchange(other.then_, {});
  }
  return *this;
}

WriterGuard::~WriterGuard() { stop_all(); }

void WriterGuard::attach(WriterGuard other, std::chrono::milliseconds within,
                         std::function<void()> then) {
  for (auto& attached : std::exchange(other.attached_, {})) {
    attached_.push_back({std::move(attached.writer), within});
  }
  if (other.writer_) attached_.push_back({std::move(other.writer_), within});
  for (auto& f : std::exchange(other.then_, {})) then_.push_back(std::move(f));
  if (then) then_.push_back(std::move(then));
}

std::vector<std::shared_ptr<NonBlockingWriter>> WriterGuard::attached() const {
  std::vector<std::shared_ptr<NonBlockingWriter>> writers;
  for (const auto& attached : attached_) writers.push_back(attached.writer);
  return writers;
}

void WriterGuard::stop_all() {
  const auto began = std::chrono::steady_clock::now();
  for (const auto& attached : std::exchange(attached_, {})) {
    attached.writer->stop(began + attached.within);
  }
  for (const auto& then : std::exchange(then_, {})) then();
  if (writer_) writer_->stop();
}

std::expected<WriterGuard, std::string> start_writer(std::unique_ptr<LineSink> sink,
                                                     std::size_t capacity,
                                                     const char* thread_name) {
  std::shared_ptr<NonBlockingWriter> writer(new NonBlockingWriter(std::move(sink), capacity));
  try {
    writer->thread_ = std::thread([writer] { writer->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("日志写入线程创建失败: ") + e.what());
  }
  pthread_setname_np(writer->thread_.native_handle(), thread_name);
  return WriterGuard(std::move(writer));
}

}  // namespace velkor::log
