// A bounded queue of log lines drained by one writer thread, so a slow disk never blocks the
// thread that logs: when the queue is full, new lines are dropped (and counted) instead. A writer
// whose output may take nothing for ever (standard output) is stopped with a bound, and abandoned
// when it has not written what it holds by then.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velkor::log {

// Where finished lines go. Used from one thread at a time, give_up aside.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // `line` carries no line end.
  virtual void write_line(std::string_view line) = 0;
  virtual void flush() {}
  // `count` lines meant for this sink were dropped since the line before the next one (the
  // queue was full): the sink may say so. Called by the writer's thread before that line.
  virtual void dropped_before(std::uint64_t count) { (void)count; }
  // Called once, from any thread, when the writer is abandoned, while write_line or flush may
  // run on the writer's thread: a write waiting for its output returns soon, and later ones
  // write nothing. A sink whose writes end by themselves need do nothing.
  virtual void give_up() {}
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

  // Queues one line. False when the line was not queued (see offer). Never blocks on the sink.
  bool try_write(std::string line);

  enum class Offer {
    kQueued,
    // Dropped and counted: the queue holds `capacity` lines, or the writer, stopped, still
    // writes what it held at the stop.
    kDropped,
    // The writer has ended (stopped and done, or abandoned): the line is the caller's.
    kStopped,
  };
  // Never blocks on the sink; `line` is moved from only when it was queued.
  Offer offer(std::string& line);

  // Lines dropped: offered as kDropped, or held when the writer was abandoned (the one it was
  // writing included).
  std::uint64_t dropped() const;
  // The dropped lines the sink has not been told of through dropped_before; from now on they
  // count as told. Once the writer has ended, what it dropped and could not tell.
  std::uint64_t take_untold_dropped();

  // The writer writes nothing more: the lines it holds, and the one it may be writing, are
  // dropped and counted, the sink is given up, and a stop under way or to come waits no longer.
  // Nothing when the writer has ended. Any thread, any time.
  void abandon();

 private:
  friend class WriterGuard;
  friend std::expected<WriterGuard, std::string> start_writer(std::unique_ptr<LineSink>,
                                                              std::size_t, const char*);
  NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity);
  void run();
  // Stops the writer and gives it until `deadline` to write what it holds, flush the sink and
  // end (kForever: as long as that takes); one still writing then is abandoned and its thread
  // left to end by itself (it holds what it uses). Idempotent; never on two threads at once.
  static constexpr auto kForever = std::chrono::steady_clock::time_point::max();
  void stop(std::chrono::steady_clock::time_point deadline = kForever);

  std::unique_ptr<LineSink> sink_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool finished_ = false;               // the thread wrote its last batch
  std::atomic<bool> abandoned_{false};  // set under mutex_; read by the thread between lines
  std::size_t batch_size_ = 0;          // lines in the batch being written
  std::atomic<std::size_t> batch_written_{0};
  std::condition_variable finished_cv_;
  std::uint64_t dropped_ = 0;
  std::uint64_t told_ = 0;  // of dropped_, passed to the sink's dropped_before
  std::thread thread_;      // holds the writer alive while it runs
};

// Keeps the writer thread alive. Destroying the guard writes what is queued, flushes the sink
// and joins the thread; the writer drops every line offered after that.
class WriterGuard {
 public:
  WriterGuard(WriterGuard&& other) noexcept;
  WriterGuard& operator=(WriterGuard&& other) noexcept;
  ~WriterGuard();

  const std::shared_ptr<NonBlockingWriter>& writer() const { return writer_; }

  // Makes this guard end `other`'s writers too, so that one guard stands for a set of writers:
  // first, each given until `within` after the guard's end began to write what it holds (and
  // abandoned then), then `then` runs (it may still write to this guard's own writer), and last
  // this guard's own writer ends, all it holds written.
  void attach(WriterGuard other, std::chrono::milliseconds within, std::function<void()> then = {});
  // The attached writers: abandoning one cuts short the guard's wait for it.
  std::vector<std::shared_ptr<NonBlockingWriter>> attached() const;

 private:
  friend std::expected<WriterGuard, std::string> start_writer(std::unique_ptr<LineSink>,
                                                              std::size_t, const char*);
  explicit WriterGuard(std::shared_ptr<NonBlockingWriter> writer) : writer_(std::move(writer)) {}
  void stop_all();

  struct Attached {
    std::shared_ptr<NonBlockingWriter> writer;
    std::chrono::milliseconds within;
  };
  std::shared_ptr<NonBlockingWriter> writer_;
  std::vector<Attached> attached_;
  std::vector<std::function<void()>> then_;
};

}  // namespace velkor::log
