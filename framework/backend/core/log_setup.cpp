#include "core/log_setup.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/log_file.h"
#include "core/log_filter.h"
#include "core/log_format.h"

namespace velkor::log {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the end of the log gives the console writer to write what it holds.
constexpr std::chrono::milliseconds kConsoleStopWait{2000};
// How long a line written on the logging thread (there is no console writer, or it has ended)
// waits for standard output to take it.
constexpr std::chrono::milliseconds kDirectPatience{100};
// The longest one wait for standard output lasts before it looks whether it was given up.
constexpr std::chrono::milliseconds kPollSlice{100};
// The most one write() hands over: a pipe that polls writable takes that much whole.
constexpr std::size_t kChunk = PIPE_BUF;

constexpr std::string_view kLossTarget = "velkor_log";
constexpr std::string_view kLossMessage = "控制台输出受阻，未能输出的日志行已丢弃";

// Lines to a descriptor (standard output), never through stdio: a write blocked there would
// hold the stream's lock, and the exit would try to write out its buffer. Every wait for the
// descriptor is bounded: a line waits for it at most `patience` (no patience: until give_up),
// and once a line did not get through, the next ones do not wait at all until the descriptor
// takes bytes again. A line cut short is ended before the next one, whichever of the
// descriptor's writers (sharing `cut`) writes it.
class DescriptorLines {
 public:
  DescriptorLines(int fd, std::optional<std::chrono::milliseconds> patience, std::atomic<bool>& cut)
      : fd_(fd), patience_(patience), cut_(cut) {}

  // Writes `line` and a line end; false when they did not all go out.
  bool put(std::string_view line) {
    if (given_up_ || (stalled_ && !ready(0))) return false;
    buffer_.clear();
    if (cut_) buffer_ += '\n';
    buffer_ += line;
    buffer_ += '\n';
    const auto deadline =
        patience_ ? SteadyClock::now() + *patience_ : SteadyClock::time_point::max();
    std::string_view rest = buffer_;
    while (!rest.empty() && wait_ready(deadline)) {
      const auto n = ::write(fd_, rest.data(), std::min(rest.size(), kChunk));
      if (n < 0 && errno != EINTR && errno != EAGAIN) break;
      if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    stalled_ = !rest.empty();
    if (rest.size() < buffer_.size()) cut_ = stalled_;
    return !stalled_;
  }

  // Any thread: a put under way returns within kPollSlice, later ones write nothing.
  void give_up() { given_up_ = true; }

 private:
  // True when a write of kChunk bytes or fewer goes out without waiting.
  bool ready(int timeout_ms) const {
    pollfd out{.fd = fd_, .events = POLLOUT, .revents = 0};
    return ::poll(&out, 1, timeout_ms) == 1 && (out.revents & POLLOUT) != 0 &&
           (out.revents & (POLLERR | POLLNVAL)) == 0;
  }
  bool wait_ready(SteadyClock::time_point deadline) const {
    for (;;) {
      const auto now = SteadyClock::now();
      if (given_up_ || now >= deadline) return false;
      const auto slice = std::chrono::ceil<std::chrono::milliseconds>(
          std::min<SteadyClock::duration>(deadline - now, kPollSlice));
      pollfd out{.fd = fd_, .events = POLLOUT, .revents = 0};
      const int polled = ::poll(&out, 1, static_cast<int>(slice.count()));
      if (polled < 0 && errno != EINTR) return false;
      if (polled == 1) {
        return !given_up_ && (out.revents & POLLOUT) != 0 &&
               (out.revents & (POLLERR | POLLNVAL)) == 0;
      }
    }
  }

  const int fd_;
  const std::optional<std::chrono::milliseconds> patience_;
  std::atomic<bool>& cut_;  // the last bytes written end no line
  std::atomic<bool> given_up_{false};
  bool stalled_ = false;  // the last line did not get through
  std::string buffer_;
};

// What the console's two writers (the console writer and the logging thread) share: the count
// of console lines dropped, said on the console before the first line it takes again and in the
// log file then, or at the latest as the file writer ends; whether the last line written to the
// descriptor was cut short. Any thread.
class ConsoleLoss {
 public:
  ConsoleLoss(LineFormat format, bool colour) : format_(format), colour_(colour) {}

  std::atomic<bool> line_cut{false};

  // Before any line is logged.
  void set_file(std::shared_ptr<NonBlockingWriter> file) { file_ = std::move(file); }

  void add(std::uint64_t count) {
    untold_console_ += count;
    untold_file_ += count;
  }
  // The count the console has not been told of, taken; `put_back` returns it when its line
  // did not go out.
  std::uint64_t take_console() { return untold_console_.exchange(0); }
  void put_back(std::uint64_t count) { untold_console_ += count; }
  std::string console_line(std::uint64_t count) const {
    return format_line(record(count), format_, colour_);
  }
  void tell_file() {
    const auto count = untold_file_.exchange(0);
    if (count > 0 && file_) file_->try_write(format_line(record(count), format_, false));
  }

 private:
  static Record record(std::uint64_t count) {
    return Record{.level = Level::kWarn,
                  .target = std::string(kLossTarget),
                  .message = std::string(kLossMessage),
                  .fields = {{"count", count}},
                  .time = std::chrono::system_clock::now()};
  }

  const LineFormat format_;
  const bool colour_;
  std::shared_ptr<NonBlockingWriter> file_;
  std::atomic<std::uint64_t> untold_console_{0};
  std::atomic<std::uint64_t> untold_file_{0};
};

// The console: standard output's descriptor, or the sink a test gives. What does not go out is
// counted in `loss`, whose count goes out before the next line that does.
class ConsoleLines final : public LineSink {
 public:
  ConsoleLines(std::shared_ptr<LineSink> sink, std::shared_ptr<ConsoleLoss> loss)
      : sink_(std::move(sink)), loss_(std::move(loss)) {}
  ConsoleLines(int fd, std::optional<std::chrono::milliseconds> patience,
               std::shared_ptr<ConsoleLoss> loss)
      : fd_(std::make_unique<DescriptorLines>(fd, patience, loss->line_cut)),
        loss_(std::move(loss)) {}

  void write_line(std::string_view line) override {
    if (const auto untold = loss_->take_console(); untold > 0) {
      if (!put(loss_->console_line(untold))) {
        loss_->put_back(untold);
        dropped();
        return;
      }
      loss_->tell_file();
    }
    if (!put(line)) dropped();
  }
  void flush() override {
    if (sink_) sink_->flush();
  }
  void dropped_before(std::uint64_t count) override { loss_->add(count); }
  void give_up() override {
    given_up_ = true;
    if (fd_) fd_->give_up();
    if (sink_) sink_->give_up();
  }

 private:
  bool put(std::string_view line) {
    if (given_up_) return false;
    if (fd_) return fd_->put(line);
    sink_->write_line(line);
    return true;
  }
  // The line at hand did not go out; once given up, the writer has counted it.
  void dropped() {
    if (!given_up_) loss_->add(1);
  }

  std::shared_ptr<LineSink> sink_;
  std::unique_ptr<DescriptorLines> fd_;
  std::shared_ptr<ConsoleLoss> loss_;
  std::atomic<bool> given_up_{false};
};

// A LineSink, not necessarily ready for several threads, shared by the logging threads.
class LockedLines {
 public:
  explicit LockedLines(std::shared_ptr<LineSink> out) : out_(std::move(out)) {}
  void write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    out_->write_line(line);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<LineSink> out_;
};

// The console and the file: each record is formatted once for both (twice when the console is
// coloured). Console lines go through a writer thread of their own when the file is written,
// so that a reader of standard output that does not keep up never holds up the logging thread;
// its queue and its drop rule are those of the file writer, and the file's guard ends it first,
// within kConsoleStopWait. Once it has ended (or without a file), console lines are written on
// the logging thread, each waiting kDirectPatience at most.
class LineOutputs final : public Sink {
 public:
  LineOutputs(std::shared_ptr<LineSink> console, LineFormat format, bool colour)
      : console_(std::move(console)), format_(format), colour_(colour) {}

  void set_file(std::shared_ptr<NonBlockingWriter> writer) { file_ = std::move(writer); }
  void set_console_writer(std::shared_ptr<NonBlockingWriter> writer) {
    console_writer_ = std::move(writer);
  }

  void write(const Record& record) override {
    std::string plain;
    if (format_ == LineFormat::kJson) {
      plain = format_json_line(record);
    } else if (!colour_ || file_) {
      append_text_line(plain, record, false);
    }
    if (file_) {
      auto copy = plain;
      file_->try_write(std::move(copy));
    }
    std::string line;
    if (colour_ && format_ == LineFormat::kText) {
      append_text_line(line, record, true);
    } else {
      line = std::move(plain);
    }
    write_console(line);
  }

 private:
  void write_console(std::string& line) {
    if (console_writer_) {
      switch (console_writer_->offer(line)) {
        case NonBlockingWriter::Offer::kQueued:
        case NonBlockingWriter::Offer::kDropped:
          return;
        case NonBlockingWriter::Offer::kStopped:
          break;
      }
    }
    console_.write_line(line);
  }

  LockedLines console_;
  std::shared_ptr<NonBlockingWriter> file_;
  std::shared_ptr<NonBlockingWriter> console_writer_;
  LineFormat format_;
  bool colour_;
};

class FilteredLogger final : public Logger {
 public:
  FilteredLogger(Filter filter, std::vector<std::shared_ptr<Sink>> sinks)
      : filter_(std::move(filter)), sinks_(std::move(sinks)) {}

  bool enabled(Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void log(const Record& record) override {
    for (const auto& sink : sinks_) sink->write(record);
  }

 private:
  Filter filter_;
  std::vector<std::shared_ptr<Sink>> sinks_;
};

void report_stderr(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

}  // namespace

bool console_colour_enabled(const char* no_color, bool console_is_terminal) {
  return console_is_terminal && (no_color == nullptr || *no_color == '\0');
}

BuiltLogger build_logger(const LoggingConfig& config, std::vector<std::shared_ptr<Sink>> extra,
                         LogOutputs outputs) {
  const auto format = line_format_from_config(config.format);
  const auto& report = outputs.report ? outputs.report : report_stderr;
  const core::Clock& clock = outputs.clock ? *outputs.clock : core::Clock::system();

  BuiltLogger built;
  std::vector<std::shared_ptr<Sink>> sinks;
  auto loss = std::make_shared<ConsoleLoss>(format, outputs.console_colour);
  // The console as the logging thread writes it (patience), or the console writer (none).
  const auto console = [&](std::optional<std::chrono::milliseconds> patience) {
    return outputs.console ? std::make_unique<ConsoleLines>(outputs.console, loss)
                           : std::make_unique<ConsoleLines>(outputs.console_fd, patience, loss);
  };
  auto lines =
      std::make_shared<LineOutputs>(console(kDirectPatience), format, outputs.console_colour);
  sinks.push_back(lines);

  if (!config.file.empty()) {
    auto folder = config.file.parent_path();
    if (folder.empty()) folder = ".";
    auto prefix = config.file.filename().string();
    if (prefix.empty()) prefix = "velkor.log";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);

    auto appender = DailyFileAppender::open(folder, prefix, clock);
    auto guard = appender ? start_writer(*std::move(appender), outputs.queue_capacity)
                          : std::unexpected(appender.error());
    if (guard) {
      lines->set_file(guard->writer());
      loss->set_file(guard->writer());
      auto console_guard =
          start_writer(console(std::nullopt), outputs.queue_capacity, "velkor-stdout");
      if (console_guard) {
        auto writer = console_guard->writer();
        lines->set_console_writer(writer);
        // What the console writer dropped and could not say goes to the file before it ends.
        guard->attach(*std::move(console_guard), kConsoleStopWait, [writer, loss] {
          loss->add(writer->take_untold_dropped());
          loss->tell_file();
        });
      }
      built.guards.push_back(*std::move(guard));
    } else {
      report("日志文件不可用，仅输出到控制台: " + guard.error());
    }
  }

  for (auto& sink : extra) {
    if (sink) sinks.push_back(std::move(sink));
  }
  built.logger =
      std::make_shared<FilteredLogger>(Filter::from_config(config.filter), std::move(sinks));
  return built;
}

std::vector<WriterGuard> init_logging(const LoggingConfig& config,
                                      std::vector<std::shared_ptr<Sink>> extra_sinks) {
  LogOutputs outputs;
  outputs.console_colour =
      console_colour_enabled(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1);
  auto built = build_logger(config, std::move(extra_sinks), std::move(outputs));
  set_logger(std::move(built.logger));
  return std::move(built.guards);
}

}  // namespace velkor::log
