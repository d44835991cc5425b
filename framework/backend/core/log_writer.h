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
  // `line` carries no line end. False when the line did not go out (it counts as dropped).
  virtual bool write_line(std::string_view line) = 0;
  virtual void flush() {}
  // `count` lines meant for this sink were dropped since the line before the next one (the
  // queue was full, or the sink refused them): the sink may say so. Called by the writer's
  // thread before that line.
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
  // As try_write, but queued also when the queue holds `capacity` lines: for the few lines that
  // must not be lost, such as a count of lines dropped elsewhere.
  bool write_beyond_capacity(std::string line);

  // Lines dropped: offered as kDropped, refused by the sink, or held when the writer was
  // abandoned (the one it was writing included).
  std::uint64_t dropped() const;
  // The lines dropped while the writer ran (the queue full, or the sink refused them) that the
  // sink has not been told of through dropped_before; from now on they count as told. Once the
  // writer has ended, what it dropped so and could not tell.
  std::uint64_t take_untold_dropped();
  // The lines dropped because the writer was stopped: offered once its stop began, or held
  // when it was abandoned. Every dropped line is counted either here or by the one above.
  std::uint64_t dropped_at_stop() const;

  // The writer writes nothing more: the lines it holds, and the one it may be writing unless
  // that goes out all the same, are dropped and counted, the sink is given up, and a stop under
  // way or to come waits no longer (but for the line under way, see stop).
  // Nothing when the writer has ended. Any thread, any time.
  void abandon();

 private:
  friend class WriterGuard;
  friend std::expected<WriterGuard, std::string> start_writer(std::unique_ptr<LineSink>,
                                                              std::size_t, const char*);
  NonBlockingWriter(std::unique_ptr<LineSink> sink, std::size_t capacity);
  Offer offer(std::string& line, std::size_t capacity);
  void run();
  // Stops the writer and gives it until `deadline` to write what it holds, flush the sink and
  // end (kForever: as long as that takes); one still writing then is abandoned, the line under
  // way waited for a few hundred milliseconds at most (whether it went out), and its thread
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
  std::size_t batch_settled_ = 0;       // of them, written or refused (under mutex_)
  bool writing_ = false;                // the thread is inside the sink's write_line
  std::condition_variable finished_cv_;
  std::uint64_t untold_ = 0;   // dropped while running, not yet passed to dropped_before
  std::uint64_t told_ = 0;     // dropped while running, passed to dropped_before or taken
  std::uint64_t at_stop_ = 0;  // dropped because of the stop
  std::thread thread_;         // holds the writer alive while it runs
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
