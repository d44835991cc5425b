#include "core/log_setup.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/console_output.h"
#include "core/log_file.h"
#include "core/log_filter.h"
#include "core/log_format.h"

namespace velkor::log {
namespace {

// How long the end of the log gives the console writer to write what it holds.
constexpr std::chrono::milliseconds kConsoleStopWait{2000};
// How long a line written on the logging thread (there is no console writer, or it has ended)
// waits for standard output to take it.
constexpr std::chrono::milliseconds kDirectPatience{100};

constexpr std::string_view kLossTarget = "velkor_log";

// Why console lines were dropped, each said in a text of its own.
enum class LossKind : std::size_t {
  kBlocked,  // standard output took nothing (or failed) while the program ran
  kGivenUp,  // the stop gave the console writer up, or it no longer took lines
};
constexpr LossKind kLossKinds[] = {LossKind::kBlocked, LossKind::kGivenUp};
constexpr std::string_view kLossMessages[] = {
    "控制台输出受阻，未能输出的日志行已丢弃",
    "程序停止时放弃了控制台输出，未输出的日志行已丢弃",
};

// Lines to a descriptor (standard output), never through stdio, and through an
// OutputDescriptor, so that no write waits on it beyond what this class allows: a line waits
// for room at most `patience` (no patience: until give_up), and once a line did not get through,
// the next ones do not wait at all until the descriptor takes bytes again. A line cut short is
// ended before the next one, whichever of the descriptor's writers (sharing `cut`) writes it.
class DescriptorLines {
 public:
  DescriptorLines(std::shared_ptr<const OutputDescriptor> out,
                  std::optional<std::chrono::milliseconds> patience, std::atomic<bool>& cut)
      : out_(std::move(out)), patience_(patience), cut_(cut) {}

  // Writes `line` and a line end; false when they did not all go out.
  bool put(std::string_view line) {
    if (given_up_ || (stalled_ && !ready_now())) return false;
    buffer_.clear();
    if (cut_) buffer_ += '\n';
    buffer_ += line;
    buffer_ += '\n';
    const auto deadline = patience_ ? std::chrono::steady_clock::now() + *patience_
                                    : std::chrono::steady_clock::time_point::max();
    const auto written = write_within(*out_, buffer_, deadline, given_up_);
    stalled_ = written < buffer_.size();
    if (written > 0) cut_ = stalled_;
    return !stalled_;
  }

  // Any thread: a put under way returns within 100 ms, later ones write nothing.
  void give_up() { given_up_ = true; }

 private:
  bool ready_now() const {
    pollfd out{.fd = out_->poll_fd(), .events = POLLOUT, .revents = 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0 &&
           (out.revents & (POLLERR | POLLNVAL)) == 0;
  }

  const std::shared_ptr<const OutputDescriptor> out_;
  const std::optional<std::chrono::milliseconds> patience_;
  std::atomic<bool>& cut_;  // the last bytes written end no line
  std::atomic<bool> given_up_{false};
  bool stalled_ = false;  // the last line did not get through
  std::string buffer_;
};

// What the console's two writers (the console writer and the logging thread) share: the counts
// of console lines dropped, by kind, said on the console before the first line it takes again
// and in the log file then, or at the latest as the file writer ends; whether the last line
// written to the descriptor was cut short. Any thread.
class ConsoleLoss {
 public:
  ConsoleLoss(LineFormat format, bool colour) : format_(format), colour_(colour) {}

  std::atomic<bool> line_cut{false};

  // Before any line is logged.
  void set_file(std::shared_ptr<NonBlockingWriter> file) { file_ = std::move(file); }

  // `in_file`: the file holds the lines (the count is its to tell too).
  void add(LossKind kind, std::uint64_t count, bool in_file = true) {
    untold_console_[index(kind)] += count;
    if (in_file) untold_file_[index(kind)] += count;
  }
  // The count of `kind` the console has not been told of, taken; `put_back` returns it when its
  // line did not go out.
  std::uint64_t take_console(LossKind kind) { return untold_console_[index(kind)].exchange(0); }
  void put_back(LossKind kind, std::uint64_t count) { untold_console_[index(kind)] += count; }
  std::string console_line(LossKind kind, std::uint64_t count) const {
    return format_line(record(kind, count), format_, colour_);
  }
  void tell_file() {
    std::lock_guard lock(file_mutex_);
    if (!file_) return;
    for (const auto kind : kLossKinds) {
      const auto count = untold_file_[index(kind)].exchange(0);
      if (count > 0) file_->write_beyond_capacity(format_line(record(kind, count), format_, false));
    }
  }
  // The file is told nothing more: it holds no line dropped from here on.
  void close_file() {
    std::lock_guard lock(file_mutex_);
    file_.reset();
  }

 private:
  static std::size_t index(LossKind kind) { return static_cast<std::size_t>(kind); }
  static Record record(LossKind kind, std::uint64_t count) {
    return Record{.level = Level::kWarn,
                  .target = std::string(kLossTarget),
                  .message = std::string(kLossMessages[index(kind)]),
                  .fields = {{"count", count}},
                  .time = std::chrono::system_clock::now()};
  }

  const LineFormat format_;
  const bool colour_;
  std::mutex file_mutex_;
  std::shared_ptr<NonBlockingWriter> file_;
  std::atomic<std::uint64_t> untold_console_[std::size(kLossKinds)]{};
  std::atomic<std::uint64_t> untold_file_[std::size(kLossKinds)]{};
};

// The console: standard output's descriptor, or the sink a test gives. Before a line, the counts
// of lines dropped that it has not been told of go out, each on a line of its own; a line that
// does not go out is the caller's to count (the console writer, or LineOutputs).
class ConsoleLines final : public LineSink {
 public:
  ConsoleLines(std::shared_ptr<LineSink> sink, std::shared_ptr<ConsoleLoss> loss)
      : sink_(std::move(sink)), loss_(std::move(loss)) {}
  ConsoleLines(std::shared_ptr<const OutputDescriptor> out,
               std::optional<std::chrono::milliseconds> patience, std::shared_ptr<ConsoleLoss> loss)
      : fd_(std::make_unique<DescriptorLines>(std::move(out), patience, loss->line_cut)),
        loss_(std::move(loss)) {}

  bool write_line(std::string_view line) override {
    bool told = false;
    for (const auto kind : kLossKinds) {
      const auto untold = loss_->take_console(kind);
      if (untold == 0) continue;
      if (!put(loss_->console_line(kind, untold))) {
        loss_->put_back(kind, untold);
        if (told) loss_->tell_file();
        return false;
      }
      told = true;
    }
    if (told) loss_->tell_file();
    return put(line);
  }
  void flush() override {
    if (sink_) sink_->flush();
  }
  void dropped_before(std::uint64_t count) override { loss_->add(LossKind::kBlocked, count); }
  void give_up() override {
    given_up_ = true;
    if (fd_) fd_->give_up();
    if (sink_) sink_->give_up();
  }

 private:
  bool put(std::string_view line) {
    if (given_up_) return false;
    if (fd_) return fd_->put(line);
    return sink_->write_line(line);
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
  bool write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    return out_->write_line(line);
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
// the logging thread, each waiting kDirectPatience at most. Every line the file takes is
// written to the console or counted in `loss`.
class LineOutputs final : public Sink {
 public:
  LineOutputs(std::shared_ptr<LineSink> console, std::shared_ptr<ConsoleLoss> loss,
              LineFormat format, bool colour)
      : console_(std::move(console)), loss_(std::move(loss)), format_(format), colour_(colour) {}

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
    // While the file may take the line, its console copy is in flight: close_file waits for it.
    const bool to_file = file_ && enter();
    if (to_file) {
      auto copy = plain;
      file_->try_write(std::move(copy));
    }
    std::string line;
    if (colour_ && format_ == LineFormat::kText) {
      append_text_line(line, record, true);
    } else {
      line = std::move(plain);
    }
    write_console(line, to_file);
    if (to_file) leave();
  }

  // No line goes to the file from here on; returns once every line it took was written to the
  // console or counted as dropped there (each such write waits a bounded time).
  void close_file() {
    file_closed_ = true;
    for (auto n = in_flight_.load(); n != 0; n = in_flight_.load()) in_flight_.wait(n);
  }

 private:
  bool enter() {
    ++in_flight_;
    if (!file_closed_) return true;
    leave();
    return false;
  }
  void leave() {
    if (--in_flight_ == 0 && file_closed_) in_flight_.notify_all();
  }

  void write_console(std::string& line, bool in_file) {
    if (console_writer_) {
      switch (console_writer_->offer(line)) {
        case NonBlockingWriter::Offer::kQueued:
        case NonBlockingWriter::Offer::kDropped:  // counted by the writer
          return;
        case NonBlockingWriter::Offer::kStopped:
          break;
      }
    }
    if (!console_.write_line(line)) loss_->add(LossKind::kBlocked, 1, in_file);
  }

  LockedLines console_;
  std::shared_ptr<ConsoleLoss> loss_;
  std::shared_ptr<NonBlockingWriter> file_;
  std::shared_ptr<NonBlockingWriter> console_writer_;
  LineFormat format_;
  bool colour_;
  std::atomic<bool> file_closed_{false};
  std::atomic<std::size_t> in_flight_{0};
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
  std::shared_ptr<const OutputDescriptor> out;
  if (!outputs.console) {
    // Standard output is set up once for the whole program (main does it first).
    out = outputs.console_fd == STDOUT_FILENO
              ? std::shared_ptr<const OutputDescriptor>(std::shared_ptr<void>(), &standard_output())
              : std::make_shared<const OutputDescriptor>(outputs.console_fd);
  }
  // The console as the logging thread writes it (patience), or the console writer (none).
  const auto console = [&](std::optional<std::chrono::milliseconds> patience) {
    return outputs.console ? std::make_unique<ConsoleLines>(outputs.console, loss)
                           : std::make_unique<ConsoleLines>(out, patience, loss);
  };
  auto lines =
      std::make_shared<LineOutputs>(console(kDirectPatience), loss, format, outputs.console_colour);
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
        // Once the console writer has ended, and before the file writer does: the file takes no
        // more lines, and the count of every line it holds that the console missed goes to it.
        guard->attach(*std::move(console_guard), kConsoleStopWait, [lines, writer, loss] {
          lines->close_file();
          loss->add(LossKind::kBlocked, writer->take_untold_dropped());
          loss->add(LossKind::kGivenUp, writer->dropped_at_stop());
          loss->tell_file();
          loss->close_file();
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
