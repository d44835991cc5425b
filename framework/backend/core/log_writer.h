// A bounded queue of log lines drained by one writer thread, so a slow disk never blocks the
// thread that logs: when the queue is full, new lines are dropped (and counted) instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkor::log {

// Where finished lines go. Used from one thread at a time.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // `line` carries no line end.
  virtual void write_line(std::string_view line) = 0;
  virtual void flush() {}
};

inline constexpr std::size_t kLogQueueCapacity = 128000;

class WriterGuard;

// Starts the writer thread ("velkor-log") in front of `sink`. Fails when the thread cannot be
// created.
// `thread_name` names the thread (at most 15 bytes).
std::expected<WriterGuard, std::string> start_writer(std::unique_ptr<LineSink> sink,
                                                     std::size_t capacity = kLogQueueCapacity,
                                                     const char* thread_name = "velkor-log");

class NonBlockingWriter {
 public:
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;
  ~NonBlockingWriter();

  // Queues one line. False when the line was dropped: the queue holds `capacity` lines, or the
  // writer has stopped. Never blocks on the sink.
  bool try_write(std::string line);

  enum class Offer { kQueued, kFull, kStopped };
  // As try_write, telling a full queue from a stopped writer; `line` is moved from only when
  // it was queued.
  Offer offer(std::string& line);

  // Once the writer has been stopped: waits until its thread has written its last line.
  void wait_finished();

  // Lines dropped because the queue was full.
  std::uint64_t dropped() const;

 private:
  friend class WriterGuard;
  friend std::expected<WriterGuard, std::string> start_writer(std::unique_ptr<LineSink>,
                                                              std::size_t, const char*);
  NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity);
  void run();
  // Writes every queued line, flushes the sink and ends the thread. Idempotent.
  void stop();

  std::unique_ptr<LineSink> sink_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool finished_ = false;  // the thread wrote its last batch, or never ran
  std::condition_variable finished_cv_;
  std::uint64_t dropped_ = 0;
  std::thread thread_;
};

// Keeps the writer thread alive. Destroying the guard writes what is queued, flushes the sink
// and joins the thread; the writer drops every line offered after that.
class WriterGuard {
 public:
  WriterGuard(WriterGuard&& other) noexcept;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  ~WriterGuard();

  const std::shared_ptr<NonBlockingWriter>& writer() const { return writer_; }

  // Makes this guard end `other`'s writers too (after its own), so that one guard stands for a
  // set of writers.
  void attach(WriterGuard other);

 private:
  friend std::expected<WriterGuard, std::string> start_writer(std::unique_ptr<LineSink>,
                                                              std::size_t, const char*);
  explicit WriterGuard(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
  void stop_all();

  std::shared_ptr<NonBlockingWriter> writer_;
  std::vector<std::shared_ptr<NonBlockingWriter>> attached_;
};

}  // namespace velkor::log
